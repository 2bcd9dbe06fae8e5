#pragma once

// A loopback HTTP server for the download benchmarks: serves a few files by
// their path (with Range, as a static file server does), each connection on
// a thread of its own. With a rate, every connection draws from one token
// bucket, as everything fetched over a home line shares that line: eight
// transfers at once get an eighth of it each, one alone gets all of it.
// An idle line banks nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

class LineServer {
public:
    // path ("/folge-1.mp3") -> the bytes served for it; the map must outlive the server.
    explicit LineServer(const std::map<std::string, std::string>& files,
                        std::optional<std::size_t> bytes_per_second = {});
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    std::string url(std::string_view path) const;
    // Reply bytes written so far, over all connections.
    std::uint64_t bytes_sent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bench
