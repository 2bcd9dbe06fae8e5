// Catalogue requests: the program against the curl command making the same
// requests, and the reading of a large reply.
//
// A loopback TLS server answers every request with a realistic episodes reply
// (50 episodes with long synopses, about 150 KB). Rounds interleave the
// program's requests with curl's; the figures are medians over the rounds.
// Then a reply of about 1 MB is parsed and turned into episode records.
// Targets: the HTTPS request no slower than curl's; 1 MB read in under 10 ms.
// Exit status 1 when a target is missed.
#include "catalogue/episode.h"
#include "catalogue/gql.h"
#include "platform/https_client.h"
#include "tests/support/loopback_server.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Times one POST query over loopback TLS in four ways, then the reading of a large JSON reply, and
// turns the medians into the exit status. A synthetic reply is built once and served to both
// clients. Before any timing, one request from each side is compared byte for byte, because the
// ratios mean nothing if the work differs. Each round then adds one per-request average to each of
// four lists; the parse runs fill two more lists without using the network. The declaration below
// hands this process's environment on to the curl children.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRounds = 15;
constexpr int kRequestsPerRound = 10;
constexpr int kParseRuns = 40;

// Deterministic filler: the same seed and length give the same text, so replies match from run to
// run. The length is counted in UTF-8 bytes and is a minimum, as the last word is appended whole.
// Umlauts, quotation marks and line breaks make the parser deal with multi-byte characters and
// escapes.
std::string synopsis(int seed, size_t length) {
    static const char* const words[] = {"Hörspiel", "über",    "die",      "Geschichte", "eines",   "Mannes",
                                        "der",      "täglich", "Zeitung",  "„liest“",    "und",     "dabei",
                                        "München",  "Straße",  "Ärger",    "Öffentlichkeit", "–", "…",
                                        "Radio",    "Sendung", "Gespräch", "mit",        "Gästen",  "\"Zitat\""};
    std::string out;
    for (int i = seed; out.size() < length; ++i) {
        // The step of 7 shares no factor with the 24 words, so 24 words in a row are all
        // different. With seed 0 the indexes run 0, 7, 14, 21, 4 and so on.
        out += words[(i * 7 + seed) % (sizeof words / sizeof *words)];
        out += (i % 17 == 16) ? ".\n" : " ";
    }
    return out;
}

// {"data": {"programSet": {... "items": {"nodes": [count episode nodes]}}}}
std::string episodes_reply(int count) {
    json nodes = json::array();
    for (int i = 0; i < count; ++i) {
        // Counting up from 1000000 keeps the ids distinct and equally long for the sizes used
        // here.
        const std::string id = "urn:ard:episode:" + std::to_string(1000000 + i);
        // Days stay within 1 to 28 and get a leading zero below 10: i = 8 gives 09, i = 9 gives
        // 10, i = 28 starts again at 01. The extra pair of braces around the audio fields makes
        // "audios" an array holding one object; without it the value would be a plain object.
        nodes.push_back({
            {"id", id},
            {"title", "Folge " + std::to_string(i) + ": Der Fall „Müller“ – Teil " + std::to_string(i % 4 + 1)},
            {"publishDate", "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T06:00:00+01:00"},
            {"duration", 1800 + i * 13},
            {"synopsis", synopsis(i, 2500)},
            {"sharingUrl", "https://www.ardaudiothek.de/episode/" + id + "/"},
            {"audios",
             {{{"url", "https://media.example.invalid/audio/" + id + ".mp3"},
               {"downloadUrl", "https://media.example.invalid/download/" + id + ".mp3"},
               {"allowDownload", true},
               {"mimeType", "audio/mpeg"}}}},
        });
    }
    return json{{"data",
                 {{"programSet",
                   {{"title", "Krimi-Hörspiel"},
                    {"sharingUrl", "https://www.ardaudiothek.de/sendung/krimi/"},
                    {"publicationService", {{"title", "WDR 5"}, {"organizationName", "WDR"}}},
                    {"items", {{"nodes", nodes}}}}}}}}
        .dump();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's list keeps its round order. The list must not be empty. With 15
// rounds this is the eighth value; with 40 parse runs it is the mean of the 20th and 21st.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs curl with stdout to /dev/null; throws unless it exits with 0.
void run_curl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call
    // returns. The null entry after them ends the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks curl up on PATH and reports failure through its return value, not errno. The file
    // actions are destroyed before that value is checked, so both outcomes release them.
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("curl could not be started");
    int status = 0;
    // Waiting here puts the child's whole life, start-up included, into the caller's time. A child
    // killed by a signal has no exit status, hence the WIFEXITED test first.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

}  // namespace

int main() {
    platform::https::global_init();

    const std::string reply_150k = episodes_reply(50);
    // Sizes the second reply from the first one's bytes per episode. If 50 episodes took 150000
    // bytes, that would be 3000 each, and 1048576 / 3000 gives 349 episodes. The 50 must match the
    // count passed one line above.
    const std::string reply_1m = episodes_reply(static_cast<int>((1 << 20) / (reply_150k.size() / 50)));

    test_support::TestPki pki;
    test_support::LoopbackServer server(test_support::http_reply(200, "OK", reply_150k), {.tls = pki.server()});
    const catalogue::GqlEndpoint endpoint{server.url("/graphql"), pki.ca_file()};

    // An ordered object keeps id before count in the serialized body, whatever the alphabetical
    // order.
    nlohmann::ordered_json variables = nlohmann::ordered_json::object();
    variables["id"] = "urn:ard:show:krimi";
    variables["count"] = 50;
    const std::string query(catalogue::EPISODES_Q);
    const std::string body = catalogue::_gql_body(query, variables);

    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
    char body_path[] = "/tmp/sendefang-bench-XXXXXX";
    const int fd = mkstemp(body_path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    // The temporary stream is closed at the end of this statement, so the body is on disk before
    // curl reads it.
    std::ofstream(body_path, std::ios::binary) << body;

    // The same header fields in the same order as the program sends.
    std::vector<std::string> curl_base = {
        "curl", "-q", "-sS", "--http1.1", "--no-sessionid", "--cacert", pki.ca_file(),
        "--data-binary", std::string("@") + body_path,
        "-H", "Host: 127.0.0.1:" + std::to_string(server.port()),
        "-H", "Content-Length: " + std::to_string(body.size()),
        "-H", "Content-Type: application/json",
        "-H", "User-Agent: Mozilla/5.0 Sendefang/3.0",
        "-H", "Accept-Encoding: identity",
        "-H", "Connection: close",
        "-H", "Accept:",
        "-H", "Expect:",
    };
    // Repeating the address makes one curl process send the same POST several times.
    auto curl_args = [&](int urls) {
        std::vector<std::string> args = curl_base;
        for (int i = 0; i < urls; ++i) args.push_back(endpoint.url);
        return args;
    };

    // Check once that both send the same bytes and get the whole reply.
    const json first = catalogue::_gql(query, variables, endpoint);
    if (first["programSet"]["items"]["nodes"].size() != 50) throw std::runtime_error("unexpected reply");
    run_curl(curl_args(1));
    {
        // Exactly two requests may have arrived by now, the program's and curl's, so this check
        // has to stay ahead of the timed rounds.
        const auto requests = server.requests();
        if (requests.size() != 2 || requests[0] != requests[1]) {
            std::fprintf(stderr, "curl and the program sent different requests\n");
            return 1;
        }
    }

    // The same query without the JSON work, so that the program's side covers what curl does too.
    platform::https::Request transport_request;
    transport_request.url = endpoint.url;
    transport_request.post_body = body;
    for (const auto& [name, value] : catalogue::HEADERS) transport_request.headers.emplace_back(name, value);
    transport_request.headers.emplace_back("Accept-Encoding", "identity");
    transport_request.headers.emplace_back("Connection", "close");
    transport_request.exact_headers = true;
    transport_request.timeout = catalogue::GQL_TIMEOUT;
    transport_request.ca_file = endpoint.ca_file;

    std::vector<double> program, transport, curl_batch, curl_single;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kRequestsPerRound; ++i) {
            const json data = catalogue::_gql(query, variables, endpoint);
            if (data.empty()) throw std::runtime_error("empty reply");
        }
        program.push_back(ms_since(start) / kRequestsPerRound);

        start = Clock::now();
        // One process start is spread over ten requests here, while the single runs below pay for
        // one each time.
        run_curl(curl_args(kRequestsPerRound));
        curl_batch.push_back(ms_since(start) / kRequestsPerRound);

        start = Clock::now();
        for (int i = 0; i < kRequestsPerRound; ++i) {
            const auto response = platform::https::perform(transport_request);
            // A truncated reply would look like a fast one, so its size is checked within the
            // loop.
            if (response.body.size() != reply_150k.size()) throw std::runtime_error("short reply");
        }
        transport.push_back(ms_since(start) / kRequestsPerRound);

        start = Clock::now();
        for (int i = 0; i < kRequestsPerRound; ++i) run_curl(curl_args(1));
        curl_single.push_back(ms_since(start) / kRequestsPerRound);
    }
    std::remove(body_path);

    // Reading a 1 MB reply: parse, checks, records.
    std::vector<double> parse_only, parse_and_records;
    size_t records = 0;
    for (int run = 0; run < kParseRuns; ++run) {
        auto start = Clock::now();
        const json data = catalogue::_gql_reply(reply_1m);
        // Both figures count from the same start, so the second one includes the parsing. It is
        // taken before the records and the JSON tree are freed.
        const double parsed = ms_since(start);
        const json& set = data["programSet"];
        const std::string show = set["title"].get<std::string>();
        const std::string station = set["publicationService"]["organizationName"].get<std::string>();
        std::vector<catalogue::Episode> entries;
        for (const auto& node : set["items"]["nodes"]) entries.push_back(catalogue::_node_to_entry(node, show, station));
        parse_and_records.push_back(ms_since(start));
        parse_only.push_back(parsed);
        records = entries.size();
    }

    const double program_ms = median(program);
    const double transport_ms = median(transport);
    const double batch_ms = median(curl_batch);
    const double single_ms = median(curl_single);
    const double read_ms = median(parse_and_records);

    std::printf("Catalogue requests over loopback TLS, reply %zu bytes; medians of %d rounds x %d requests\n",
                reply_150k.size(), kRounds, kRequestsPerRound);
    std::printf("  %-50s %8.2f ms\n", "program, HTTPS request (what curl does)", transport_ms);
    std::printf("  %-50s %8.2f ms\n", "program, _gql (HTTPS request + JSON reply read)", program_ms);
    // The 10 in this label and in the ratio labels is plain text and has to follow
    // kRequestsPerRound.
    std::printf("  %-50s %8.2f ms\n", "curl, one process for 10 requests", batch_ms);
    std::printf("  %-50s %8.2f ms\n", "curl, one process per request", single_ms);
    std::printf("  %-50s %8.2f\n", "ratio HTTPS request / curl (10 per process)", transport_ms / batch_ms);
    std::printf("  %-50s %8.2f\n", "ratio HTTPS request / curl (process per request)", transport_ms / single_ms);
    std::printf("  %-50s %8.2f\n", "ratio _gql / curl (10 per process)", program_ms / batch_ms);
    std::printf("  %-50s %8.2f\n", "ratio _gql / curl (process per request)", program_ms / single_ms);
    std::printf("Reading a reply of %zu bytes (%zu records); median of %d runs\n", reply_1m.size(), records,
                kParseRuns);
    std::printf("  %-50s %8.2f ms\n", "parse and checks (_gql_reply)", median(parse_only));
    std::printf("  %-50s %8.2f ms\n", "parse, checks and records", read_ms);

    // curl does not read the JSON: the request is compared with curl, the
    // reading of the reply has a target of its own.
    const bool request_ok = transport_ms <= batch_ms && transport_ms <= single_ms;
    const bool read_ok = read_ms < 10.0;
    std::printf("Targets: per request no slower than curl: %s; 1 MB under 10 ms: %s\n", request_ok ? "met" : "MISSED",
                read_ok ? "met" : "MISSED");
    return request_ok && read_ok ? 0 : 1;
}
