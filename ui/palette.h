#pragma once

// The dark theme. Hex texts, so they can be used before the toolkit starts.
namespace ui::palette {

inline constexpr const char* BG = "#0f0f13";
inline constexpr const char* PANEL = "#1a1a24";
inline constexpr const char* ACCENT = "#005fa3";
inline constexpr const char* ACCENT2 = "#4da6e0";
inline constexpr const char* TEXT = "#f0ede8";
inline constexpr const char* SUBTEXT = "#888899";
inline constexpr const char* ITEM_BG = "#22222e";

inline constexpr const char* STATUS_BG = "#12121a";
inline constexpr const char* ACCENT_TEXT = "#fff";

}  // namespace ui::palette
