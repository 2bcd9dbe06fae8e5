// The catalogue and one episode for the test of a job cut off by SIGKILL: a
// TLS server on 127.0.0.1 that answers the search with one hit, serves its
// audio as a static file server does (ranges, an entity tag) no faster than
// a given rate, and writes one line per request to a log:
// "POST /graphql" or "GET /audio/folge.mp3 range=N" (range=- for none).
//
//   episode_server PORT CERT_FILE KEY_FILE AUDIO_FILE LOG_FILE BYTES_PER_SECOND
#include "tests/support/loopback_server.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string search_reply() {
    const std::string body =
        R"({"data":{"search":{"items":{"nodes":[{"id":"e1","title":"Folge 1: Grüße & Gäste",)"
        R"("publishDate":"2026-03-04T05:06:07+01:00","duration":20,)"
        R"("sharingUrl":"https://www.ardaudiothek.de/episode/e1",)"
        R"("audios":[{"downloadUrl":"https://api.ardaudiothek.de/audio/folge.mp3"}],)"
        R"("programSet":{"title":"Krimi","publicationService":{"title":"WDR 5","organizationName":"WDR"}}}]},)"
        R"("programSets":{"nodes":[]}}}})";
    return test_support::http_reply(200, "OK", body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s PORT CERT KEY AUDIO LOG BYTES_PER_SECOND\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary);
    const test_support::ServedFile audio{.bytes = {std::istreambuf_iterator<char>(in), {}}, .etag = "\"folge-1\""};
    test_support::LoopbackServer server(
        [&](const std::string& raw) {
            if (raw.starts_with("POST /graphql ")) return search_reply();
            if (raw.starts_with("GET /audio/folge.mp3 ")) return test_support::serve_file(raw, audio);
            return test_support::http_reply(404, "Not Found", "", "text/plain");
        },
        {.tls = test_support::TlsIdentity{argv[2], argv[3]},
         .bytes_per_second = std::stoul(argv[6]),
         .port = std::stoi(argv[1])});

    std::ofstream log(argv[5], std::ios::app);
    for (size_t logged = 0;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        const auto requests = server.requests();
        for (; logged < requests.size(); ++logged) {
            const std::string& raw = requests[logged];
            std::string line = raw.substr(0, raw.find(" HTTP/"));
            if (line.starts_with("GET ")) {
                const auto from = test_support::requested_range_start(raw);
                line += " range=" + (from ? std::to_string(*from) : std::string("-"));
            }
            log << line << std::endl;
        }
    }
}
