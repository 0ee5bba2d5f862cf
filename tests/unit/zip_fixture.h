// Zips made in a test with libzip: members with their bytes, password-protected members
// and symbolic-link members, as record-pool downloads and hostile archives carry them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ovt {

struct Member {
  std::string name;
  std::string data = "song bytes";
  bool encrypt = false;
  bool link = false;  // a Unix symbolic link whose target is `data`
};

inline void make_zip(const std::filesystem::path& p, const std::vector<Member>& members) {
  std::filesystem::create_directories(p.parent_path());
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  std::vector<std::string> keep;
  keep.reserve(members.size());
  for (const auto& m : members) {
    keep.push_back(m.data);
    auto* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << m.name << ": " << zip_strerror(z);
    auto i = static_cast<zip_uint64_t>(idx);
    if (m.encrypt) {
      ASSERT_EQ(zip_file_set_encryption(z, i, ZIP_EM_AES_256, "secret"), 0);
    }
    if (m.link) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0) << p;
}

}  // namespace ovt
