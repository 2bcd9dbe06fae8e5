#pragma once

// Reading members of reply JSON where a missing, null or wrongly typed member
// counts as absent. Internal to the catalogue.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace catalogue::detail {

// The member `key` of `value`, or nullptr when `value` is no object, lacks it
// or holds null there.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return nullptr;
    return &*it;
}

// The member as an object, or an empty object.
inline const nlohmann::json& object_member(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* m = member(value, key);
    return m && m->is_object() ? *m : empty;
}

// The member as a list, or nullptr.
inline const nlohmann::json::array_t* list_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member(value, key);
    return m && m->is_array() ? m->get_ptr<const nlohmann::json::array_t*>() : nullptr;
}

// The member as a text, or an empty one.
inline std::string text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* m = member(value, key);
    return m && m->is_string() ? m->get_ref<const std::string&>() : std::string();
}

}  // namespace catalogue::detail
