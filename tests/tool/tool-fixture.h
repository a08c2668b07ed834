// SPDX-License-Identifier: LGPL-2.1-or-later
// The descriptions most tool tests read, and the fixture that lays them
// out in two directories.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test-support.h"

namespace tool {

namespace fixture {

inline constexpr char media[] = R"(<service name="org.example.Media" user="media">
  <objects>
    <object name="/org/example/Player">
      <interfaces>
        <interface name="org.example.Player" major="2" minor="1" emitspropertieschanged="TRUE"/>
        <interface name="org.example.Playlist" major="1"/>
      </interfaces>
    </object>
  </objects>
</service>
)";

inline constexpr char storage_a[] = R"(<service name="org.example.Storage" user="storage">
  <objects><object name="/s"><interfaces>
    <interface name="org.example.Storage" major="3" minor="0"/>
  </interfaces></object></objects>
</service>
)";

inline constexpr char storage_b[] = R"(<service name="org.example.Storage" user="root">
  <objects><object name="/s/snap"><interfaces>
    <interface name="org.example.Snapshots" major="1" minor="0"/>
  </interfaces></object></objects>
</service>
)";

inline constexpr char plain[] = R"(<service name="org.example.Plain"><objects>
  <object name="/p" note="a &amp; &quot;b&quot;"><interfaces/></object>
</objects></service>
)";

inline constexpr char broken[] = R"(<service name="org.example.Broken">
  <objects>
    <object name="/b"><interface name="x"/></object>
  </objects>
</service>
)";

// Two directories: "sys" with media, the first storage file and a broken
// file, "local" with the second storage file and plain.

// A second declaration of the interface of sys/storage.conf's object "/s",
// which the first file read shadows.
inline constexpr char storage_shadowing[] = R"(<service name="org.example.Storage" user="root">
  <objects><object name="/s"><interfaces>
    <interface name="org.example.Storage" major="4" minor="0"/>
  </interfaces></object></objects>
</service>
)";

}  // namespace fixture

class ToolTest : public ::testing::Test {
 protected:
  void SetUp () override {
    sys_ = root_.subdir ("sys");
    local_ = root_.subdir ("local");
    using namespace fixture;
    test::write_file (sys_ + "/media.conf", media);
    test::write_file (sys_ + "/storage.conf", storage_a);
    test::write_file (sys_ + "/broken.conf", broken);
    test::write_file (local_ + "/storage.conf", storage_b);
    test::write_file (local_ + "/plain.conf", plain);
  }

  test::TempDir root_;
  std::string sys_;
  std::string local_;
};


}  // namespace tool
