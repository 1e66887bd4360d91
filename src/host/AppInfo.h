#pragma once

#include <QLatin1StringView>

// The application's identity, compiled in.
namespace tavorin::appinfo {

inline constexpr QLatin1StringView productName{"Tavorin"};
inline constexpr QLatin1StringView version{"1.0.8"};
inline constexpr QLatin1StringView identifier{"com.tavorin.mac"};
inline constexpr QLatin1StringView mainWindowLabel{"main"};

} // namespace tavorin::appinfo
