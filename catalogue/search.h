#pragma once

#include "catalogue/episode.h"

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace catalogue {

// Sends one GraphQL document with its variables and returns the reply's "data".
using GqlTransport =
    std::function<nlohmann::json(const std::string& query, const nlohmann::ordered_json& variables)>;

// The two-stage search over the real catalogue.
std::vector<Episode> search_audiothek(const std::string& query, int max_results = 50);

// The same search over any transport (tests script the replies).
std::vector<Episode> search_audiothek(const std::string& query, int max_results,
                                      const GqlTransport& gql);

}  // namespace catalogue
