#pragma once

// The GraphQL transport to the ARD Audiothek and the two documents the search sends.

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <sendefang/version.h>
#include <string>
#include <string_view>
#include <utility>

namespace catalogue {

inline constexpr std::string_view API = "https://api.ardaudiothek.de/graphql";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> HEADERS{{
    {"Content-Type", "application/json"},
    {"User-Agent", "Mozilla/5.0 Sendefang/" SENDEFANG_VERSION},
}};

// Limit for connecting, sending and each wait for reply data.
inline constexpr std::chrono::seconds GQL_TIMEOUT{20};

// A reply above this is refused while it arrives: real ones are a few hundred kilobytes.
inline constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{64} << 20;

// Variables: "q", the search term.
inline constexpr std::string_view SEARCH_Q = R"(
query Search($q: String!) {
  search(query: $q) {
    items {
      nodes {
        id title publishDate duration synopsis sharingUrl
        image { url }
        audios { url downloadUrl allowDownload mimeType }
        programSet {
          title sharingUrl
          publicationService { title organizationName }
        }
      }
    }
    programSets {
      nodes {
        id title sharingUrl
        publicationService { title organizationName }
      }
    }
  }
}
)";

// Variables: "id", the program set's identifier, then "count", the number of episodes.
inline constexpr std::string_view EPISODES_Q = R"(
query Episodes($id: ID!, $count: Int!) {
  programSet(id: $id) {
    title
    sharingUrl
    publicationService { title organizationName }
    items(
      first: $count
      orderBy: PUBLISH_DATE_DESC
      filter: { isPublished: { equalTo: true } }
    ) {
      nodes {
        id title publishDate duration synopsis sharingUrl
        audios { url downloadUrl allowDownload mimeType }
      }
    }
  }
}
)";

// Where _gql sends its requests. Tests aim it at a loopback server.
struct GqlEndpoint {
    std::string url = std::string(API);
    std::string ca_file;  // empty: the system's trust store
};

// The request body: {"query": ..., "variables": ...} on one line with ", " and
// ": " separators, pure ASCII (everything else as lower-case \u escapes).
std::string _gql_body(std::string_view query, const nlohmann::ordered_json& variables);

// Replies nested deeper than this (objects and arrays) are refused.
inline constexpr int MAX_REPLY_DEPTH = 512;

// Reads a reply body of status 2xx: UTF-8 JSON object without "errors", nested
// at most MAX_REPLY_DEPTH levels. Returns its "data", or an empty object.
// Throws std::runtime_error.
nlohmann::json _gql_reply(std::string_view body);

// Sends one document with its variables and returns the reply's "data" (an
// empty object when there is none). Throws std::runtime_error with the text
// the user sees.
nlohmann::json _gql(const std::string& query, const nlohmann::ordered_json& variables,
                    const GqlEndpoint& endpoint = {});

}  // namespace catalogue
