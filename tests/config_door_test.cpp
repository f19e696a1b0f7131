// The door's keys of the configuration file: `sound`, `leds` and `panel`.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace vantry {
namespace {

// Each row is decoded on its own and compared in all three fields, so a row that sets one key also
// shows that the others keep their defaults: no sound, no LED names and an ssd1306 panel. A key
// with no value counts as left out.
TEST(ConfigDoor, TheDoorsKeysAreReadAndLeftOutTheyChangeNothing) {
  struct Case {
    const char* yaml;
    std::string sound;
    // In the order ok, error, offline; a name left out or null is empty, so `{error: door-red}`
    // gives {"", "door-red", ""}.
    LedNames leds;
    PanelKind panel;
  };
  const Case cases[] = {
      {"endpoint: e\n", "", {}, PanelKind::ssd1306},
      {"sound: default\npanel: sh1106\n", "default", {}, PanelKind::sh1106},
      {"sound: \"plughw:CARD=Headphones,DEV=0\"\npanel: ssd1306\n",
       "plughw:CARD=Headphones,DEV=0",
       {},
       PanelKind::ssd1306},
      {"sound:\npanel:\nleds:\n", "", {}, PanelKind::ssd1306},
      {"leds:\n  ok: door-green\n  error: door-red\n  offline: /srv/leds/amber\nendpoint: e\n",
       "",
       {"door-green", "door-red", "/srv/leds/amber"},
       PanelKind::ssd1306},
      {"leds: {error: door-red}\n", "", {"", "door-red", ""}, PanelKind::ssd1306},
      {"leds:\n  ok: ~\n  offline: 'led:amber'\n", "", {"", "", "led:amber"}, PanelKind::ssd1306},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> r = decodeConfig(c.yaml);
    // Leaves the test at the first refused row, since the fields below exist only in a successful
    // result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->sound, c.sound);
    EXPECT_EQ(r->leds, c.leds);
    EXPECT_EQ(r->panel, c.panel);
  }
}

TEST(ConfigDoor, WrongDoorValuesAreRefusedWithTheirPlace) {
  struct Case {
    const char* yaml;
    // The whole message, led by line:column. A wrong kind of value is placed at its key, a wrong
    // text at the value itself: in `panel: ssd1309` the value starts at column 8, hence 1:8. An
    // unknown or repeated key is placed where that key stands.
    const char* error;
  };
  const Case cases[] = {
      {"panel: ssd1309\n", "1:8 panel must be ssd1306 or sh1106, not ssd1309"},
      {"panel: [sh1106]\n", "1:1 panel must be a text value, not a list"},
      {"sound: {a: b}\n", "1:1 sound must be a text value, not a mapping"},
      {"leds: door-green\n",
       "1:1 leds must be a mapping of ok, error and offline, not a text value"},
      {"leds:\n  green: door-green\n", "2:3 leds has no key green (ok, error, offline)"},
      {"leds:\n  ok: ../../etc/x\n",
       "2:7 leds.ok must be an LED's name in /sys/class/leds or an absolute path, not ../../etc/x"},
      {"leds:\n  ok: [a]\n", "2:3 leds.ok must be a text value, not a list"},
      {"leds:\n  ok: a\n  ok: b\n", "3:3 duplicate key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> r = decodeConfig(c.yaml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vantry
