// The product-information record: name, edition, version and the texts the
// usage text, the about page and the page placeholders show.
#pragma once

namespace product {
inline constexpr const char* kName = "REDodorud";
inline constexpr const char* kEdition = "Pro";
inline constexpr const char* kVersion = "2.6.0";
inline constexpr const char* kDescription = "network CD and DVD writing server";
inline constexpr const char* kCopyright = "(c) the REDodorud developers";
inline constexpr const char* kHomePage = "http://localhost/REDodorud/";
inline constexpr const char* kClientName = "lumbrin";
inline constexpr const char* kAuthor = "the REDodorud developers";
inline constexpr const char* kAuthorHome = kHomePage;
inline constexpr const char* kProjectHome = kHomePage;
}  // namespace product
