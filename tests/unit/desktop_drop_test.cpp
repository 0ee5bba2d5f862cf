// The window's drop hook: which dropped URI becomes the page's path, and the script that
// hands it over. Only in builds with the native window.
#ifdef ORVANTA_WEBVIEW
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/window.h"

using namespace ov::desktop;

namespace {

TEST(DesktopDrop, FirstFileUriBecomesARealPath) {
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"plain folder", {"file:///home/dj/Music"}, "/home/dj/Music"},
      {"escapes decoded", {"file:///Volumes/DJ%20Drive/It%27s%20%231"}, "/Volumes/DJ Drive/It's #1"},
      {"UTF-8 name", {"file:///m/%C3%A9t%C3%A9"}, "/m/été"},
      {"bytes that are not UTF-8 kept", {"file:///m/%FF%FEx"}, std::string("/m/\xff\xfex")},
      {"first file wins", {"file:///a", "file:///b"}, "/a"},
      {"comment and web links skipped", {"# from a browser", "https://example.com/x", "file:///c"}, "/c"},
      {"scheme in capitals", {"FILE:///d"}, "/d"},
      {"remote host refused", {"file://otherhost/e"}, std::nullopt},
      {"nothing usable", {"https://example.com/x", ""}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_dropped_path(c.uris), c.path) << c.name;
}

TEST(DesktopDrop, ScriptCallsNativeDropOnlyWhenThePageHasIt) {
  const std::string head = "if (typeof nativeDrop === 'function') nativeDrop(";
  // The argument: one JSON string, in ASCII only so the script text is valid whatever the name.
  auto arg = [&](const std::string& script) {
    EXPECT_EQ(script.rfind(head, 0), 0u) << script;
    EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
    for (unsigned char ch : script) EXPECT_LT(ch, 0x80) << script;
    return nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 2));
  };
  EXPECT_EQ(arg(native_drop_script("/m/It's \"x\" </script> été\n")), "/m/It's \"x\" </script> été\n");
  // Bytes that are not UTF-8 cannot travel in a page string: they come as replacement
  // characters instead of breaking the script.
  EXPECT_EQ(arg(native_drop_script("/m/\xff")), "/m/\xef\xbf\xbd");
}

}  // namespace
#endif
