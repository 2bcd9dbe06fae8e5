#include "catalogue/gql.h"

#include "messages/transfer_text.h"
#include "platform/https_client.h"
#include "text/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace catalogue {

namespace {

void write_ascii_json(std::string& out, const nlohmann::ordered_json& value) {
    // dump() with ensure_ascii escapes like this, but its separators have no blanks.
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += nlohmann::ordered_json(key).dump(-1, ' ', true);
                out += ": ";
                write_ascii_json(out, member);
            }
            out += '}';
            break;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                write_ascii_json(out, element);
            }
            out += ']';
            break;
        }
        default:
            out += value.dump(-1, ' ', true);
    }
}

// Where the parser gave up, as an editor counts: lines and columns from 1,
// columns in code points. `byte` is the 1-based offset of the last byte it
// read; the body is known to be valid UTF-8 here.
std::string parse_position(std::string_view body, size_t byte) {
    const std::string_view before = body.substr(0, std::min(byte > 0 ? byte - 1 : 0, body.size()));
    const size_t line_break = before.rfind('\n');
    const std::string_view line = line_break == std::string_view::npos ? before : before.substr(line_break + 1);
    const auto lines = std::count(before.begin(), before.end(), '\n');
    const auto continuation = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) == 0x80; });
    return "Zeile " + std::to_string(lines + 1) + ", Spalte " +
           std::to_string(static_cast<std::ptrdiff_t>(line.size()) - continuation + 1);
}

// Parsing is iterative, but copying, comparing and dump() recurse: a reply
// nested a few hundred thousand levels deep would overflow the stack later.
// The depth given is the number of containers already open around this one.
bool refuse_deep_nesting(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using event_t = nlohmann::json::parse_event_t;
    if ((event == event_t::object_start || event == event_t::array_start) && depth >= MAX_REPLY_DEPTH)
        throw std::runtime_error("Die Antwort des Dienstes ist zu tief verschachtelt (mehr als " +
                                 std::to_string(MAX_REPLY_DEPTH) + " Ebenen)");
    return true;
}

}  // namespace

std::string _gql_body(std::string_view query, const nlohmann::ordered_json& variables) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["query"] = std::string(query);
    body["variables"] = variables;
    std::string out;
    out.reserve(query.size() + 64);
    write_ascii_json(out, body);
    return out;
}

nlohmann::json _gql_reply(std::string_view body) {
    // The parser would skip a byte-order mark by itself.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        throw std::runtime_error("Die Antwort des Dienstes ist kein gültiges JSON: sie beginnt mit einer Byte-Order-Mark");
    // The parser accepts only well-formed UTF-8, so the separate check is
    // needed only to name the fault (and to keep stray bytes out of the text).
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body.begin(), body.end(), refuse_deep_nesting);
    } catch (const nlohmann::json::parse_error& e) {
        if (const size_t bad = text::first_invalid_utf8(body); bad != std::string_view::npos)
            throw std::runtime_error("Die Antwort des Dienstes ist kein gültiges UTF-8 (Byte " + std::to_string(bad) + ")");
        throw std::runtime_error("Die Antwort des Dienstes ist kein gültiges JSON (" + parse_position(body, e.byte) + ")");
    }
    if (!reply.is_object()) throw std::runtime_error("Die Antwort des Dienstes ist kein JSON-Objekt");

    if (const auto errors = reply.find("errors"); errors != reply.end()) {
        if (errors->is_array() && !errors->empty()) {
            const auto& first = errors->front();
            if (first.is_object()) {
                const auto message = first.find("message");
                if (message != first.end() && !message->is_null()) {
                    std::string what = message->is_string() ? message->get<std::string>() : message->dump();
                    // A blank message would leave the user's box without a reason.
                    if (!text::trim(what).empty()) throw std::runtime_error(what);
                }
            }
        }
        throw std::runtime_error(errors->dump());
    }

    const auto data = reply.find("data");
    if (data == reply.end() || data->is_null()) return nlohmann::json::object();
    return std::move(*data);
}

nlohmann::json _gql(const std::string& query, const nlohmann::ordered_json& variables, const GqlEndpoint& endpoint) {
    platform::https::Request request;
    request.url = endpoint.url;
    request.post_body = _gql_body(query, variables);
    for (const auto& [name, value] : HEADERS) request.headers.emplace_back(name, value);
    request.headers.emplace_back("Accept-Encoding", "identity");
    request.headers.emplace_back("Connection", "close");
    request.exact_headers = true;
    request.timeout = GQL_TIMEOUT;
    request.ca_file = endpoint.ca_file;
    request.max_body_bytes = MAX_REPLY_BYTES;

    platform::https::Response response;
    try {
        response = platform::https::perform(request);
    } catch (const platform::https::Error& e) {
        throw std::runtime_error(messages::transfer_text(e));
    }
    return _gql_reply(response.body);
}

}  // namespace catalogue
