// A small _Serato_ library for tests (database V2, crates, a smart crate, a history session
// and files a rewrite must leave alone), written from two stored paths, and the check that
// an interrupted rewrite left each file whole: the relink and broken-track tests share them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/serato/crates.h"
#include "core/serato/records.h"
#include "fixtures/fixtures.h"

namespace ovt {
using ov::serato::build_crate;
using ov::serato::encode_text;
using ov::serato::tlv;
using ov::serato::utf16be;
using ov::serato::CRATE_VRSN;
using ov::serato::DB_VRSN;

inline const std::string FIELD2(ov::serato::TAG_FIELD2);

inline std::string u32be(uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

// The library's files, relative to _Serato_, with track A stored as `a` (UTF-8 written to
// UTF-16 as given, so an NFD path stays NFD in the bytes) and track B as `b`.
inline std::map<std::string, std::string> library(const std::string& a, const std::string& b) {
  std::string nul(1, '\0');
  std::map<std::string, std::string> f;
  f["database V2"] =
      tlv("vrsn", encode_text(DB_VRSN)) +
      tlv("otrk", tlv("ttyp", encode_text("mp3")) + tlv("pfil", utf16be(a)) + tlv("tsng", encode_text("A")) +
                      tlv("uknw", std::string("\x00\xFF\x01", 3)) + tlv("bmis", std::string(1, '\0'))) +
      tlv("zzzz", "unknown top-level record") +
      tlv("otrk", tlv("pfil", utf16be(b)) + tlv("bcrt", std::string(1, '\1')));
  f["Subcrates/Set%%Warmup.crate"] = tlv("vrsn", encode_text(CRATE_VRSN)) +
                                     tlv("otrk", tlv("ptrk", utf16be(a + nul))) +  // Serato's NUL
                                     tlv("otrk", tlv("ptrk", utf16be(b)) + tlv("uknw", "?"));
  f["Subcrates/Untouched.crate"] = build_crate({b});
  f["SmartCrates/Smart.scrate"] = tlv("vrsn", encode_text("1.0/Serato ScratchLive Smart Crate")) +
                                  tlv("rurt", tlv("tvcn", encode_text("artist"))) +
                                  tlv("otrk", tlv("ptrk", utf16be(a)));
  std::string field1 = tlv(std::string("\0\0\0\1", 4), u32be(7));
  f["History/Sessions/12.session"] =
      tlv("vrsn", encode_text("1.0/Serato Scratch LIVE Review")) +
      tlv("oent", tlv("adat", field1 + tlv(FIELD2, utf16be(a)) + tlv(std::string("\0\0\0\x2d", 4), u32be(9)))) +
      tlv("oent", tlv("adat", field1 + tlv(FIELD2, utf16be(b))));
  // Not rewritten: not a session file, and a stray file in a crate folder.
  f["History/history.database"] = tlv("otrk", tlv("pfil", utf16be(a)));
  f["Subcrates/notes.txt"] = tlv("otrk", tlv("ptrk", utf16be(a)));
  return f;
}
inline const std::set<std::string> CHANGED = {"database V2", "Subcrates/Set%%Warmup.crate", "SmartCrates/Smart.scrate",
                                       "History/Sessions/12.session"};

// How many of the library's files the relink made new; every file must be whole, either as
// it was or as the relink makes it, and one that is neither fails the test.
inline size_t whole_old_or_new(const fs::path& home, const std::map<std::string, std::string>& old_files,
                        const std::map<std::string, std::string>& new_files) {
  size_t now_new = 0;
  for (const auto& [rel, data] : old_files) {
    std::string now = ovt::read_file(home / rel);
    EXPECT_TRUE(now == data || now == new_files.at(rel)) << rel << " is neither old nor new";
    now_new += now != data;
  }
  return now_new;
}

}  // namespace ovt
