#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "common/core/constant_time.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/plural.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::TempDir;

TEST(Time, Rfc3339FractionDigitsFollowThePrecision) {
  using namespace std::chrono;
  sys_seconds base = sys_days{2026y / 1 / 5} + hours(10) + minutes(20) + seconds(30);
  struct Case {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2026-01-05T10:20:30+00:00"},
      {milliseconds(123), "2026-01-05T10:20:30.123+00:00"},
      {microseconds(123456), "2026-01-05T10:20:30.123456+00:00"},
      {nanoseconds(123456789), "2026-01-05T10:20:30.123456789+00:00"},
      {nanoseconds(100), "2026-01-05T10:20:30.000000100+00:00"},
  };
  for (auto& c : cases) {
    auto tp = time_point_cast<system_clock::duration>(base + c.extra);
    EXPECT_EQ(core::rfc3339_utc(tp), c.want);
  }
  EXPECT_TRUE(core::now_rfc3339().ends_with("+00:00"));
}

TEST(Strings, RussianPluralForms) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 событий"},  {1, "1 событие"},  {2, "2 события"},  {5, "5 событий"},     {11, "11 событий"},
      {21, "21 событие"}, {22, "22 события"}, {25, "25 событий"}, {111, "111 событий"}, {12, "12 событий"},
      {14, "14 событий"}, {104, "104 события"}, {281, "281 событие"}};
  for (auto [n, want] : cases) EXPECT_EQ(core::ru_count(n, "событие", "события", "событий"), want);
}

TEST(Strings, ParseUnsigned) {
  EXPECT_EQ(core::parse_unsigned("+8080", 65535), 8080u);
  EXPECT_EQ(core::parse_unsigned("0", 65535), 0u);
  EXPECT_FALSE(core::parse_unsigned(" 8080", 65535));
  EXPECT_FALSE(core::parse_unsigned("65536", 65535));
  EXPECT_FALSE(core::parse_unsigned("+", 65535));
  EXPECT_FALSE(core::parse_unsigned("-1", 65535));
  EXPECT_FALSE(core::parse_unsigned("+8080", 65535, false));
  EXPECT_FALSE(core::parse_unsigned("99999999999999999999999", UINT64_MAX));
}

TEST(Strings, Utf8) {
  EXPECT_TRUE(core::is_valid_utf8("доступ"));
  EXPECT_FALSE(core::is_valid_utf8("\xff"));
  EXPECT_FALSE(core::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(core::utf8_cut("дд", 3), "д");
}

TEST(Strings, UnicodeLengthsAndTrim) {
  EXPECT_EQ(qyx::core::utf8_length("aЖ€😀"), 4u);
  EXPECT_EQ(qyx::core::utf8_prefix("aЖ€😀b", 3), "aЖ€");
  EXPECT_EQ(qyx::core::utf8_prefix("ab", 5), "ab");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\nx y\n", "x y"},
      {"\u00a0\u3000Привет\u2009\u202f", "Привет"},  // no-break, ideographic, thin spaces
      {"\u0085x\u2028\u205f", "x"},
      {"x\u200b", "x\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"\xe3\x80", "\xe3\x80"},  // a cut character is text
      {"a\xa0", "a\xa0"},          // a stray continuation byte is text
  };
  for (auto& c : cases) EXPECT_EQ(qyx::core::trim_unicode(c.in), c.out) << c.in;
}

TEST(Env, SwitchesAndNumbers) {
  qyx::testing::ScopedEnvs env;
  env.set("QYX_T_SW", "FALSE");
  EXPECT_FALSE(core::env_switch("QYX_T_SW"));
  env.set("QYX_T_SW", "yes");
  EXPECT_TRUE(core::env_switch("QYX_T_SW"));
  env.unset("QYX_T_SW");
  EXPECT_TRUE(core::env_switch("QYX_T_SW"));
  env.set("QYX_T_N", "abc");
  EXPECT_EQ(core::env_number("QYX_T_N", 7, 1, 10), 7);
  env.set("QYX_T_N", "99");
  EXPECT_EQ(core::env_number("QYX_T_N", 7, 1, 10), 10);
  env.set("QYX_T_N", "\xff");
  EXPECT_FALSE(core::env_get("QYX_T_N"));
}

TEST(Redact, MasksCredentialPairs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"api_key=abc", "api_key=[REDACTED]"},
      {"api-key=1 APIKEY=1", "api-key=[REDACTED] APIKEY=[REDACTED]"},
      {"call with apiKey: sk-123 done", "call with apiKey=[REDACTED] done"},
      {"Password: hunter2", "Password=[REDACTED]"},
      {"{\"password\":\"hunter2\",\"x\":1}", "{\"password\":\"[REDACTED]\",\"x\":1}"},
      {"{\"token\": \"a\\\"b\", \"n\": 1}", "{\"token\": \"[REDACTED]\", \"n\": 1}"},
      {"{\"max_tokens\": 5}", "{\"max_tokens\": [REDACTED]}"},
      {"Authorization: Bearer abc.def", "Authorization=[REDACTED]"},
      {"Proxy-Authorization: Digest u=1 next", "Proxy-Authorization=[REDACTED] next"},
      {"token: Bearer abc", "token=[REDACTED]"},
      {"a?token=abc&x=1", "a?token=[REDACTED]&x=1"},
      {"cookie=a=1; b=2", "cookie=[REDACTED]; b=2"},
      {"secret=\"two words\" after", "secret=[REDACTED] after"},
      {"secret=x\u00a0after", "secret=[REDACTED]\u00a0after"},  // a no-break space ends the value
      {"device_code=XYZ cookie=c1", "device_code=[REDACTED] cookie=[REDACTED]"},
      {"start version=0.3.60 port=1", "start version=0.3.60 port=1"},
      {"tokens=", "tokens="},
      {"max_tokens=5", "max_tokens=[REDACTED]"},
      {"access_token=x", "access_token=[REDACTED]"},
      {"QYX_ACCESS_TOKEN=0f1e QYX_SERVER_TOKEN=9a", "QYX_ACCESS_TOKEN=[REDACTED] QYX_SERVER_TOKEN=[REDACTED]"},
      {"X-QYX-Token: 0f1e2d\r\nHost: h", "X-QYX-Token=[REDACTED]\r\nHost: h"},
      {"{\"server_token\": \"0f1e\"}", "{\"server_token\": \"[REDACTED]\"}"},
      {"{\"name\":\"password\",\"x\":1}", "{\"name\":\"password\",\"x\":1}"},
      {"http://u:pw@h/p", "http://u:[REDACTED]@h/p"},
      {"GET http://u:pw@host/x", "GET http://u:[REDACTED]@host/x"},
      {"proxy https://me:p@ss;w,d@10.0.0.1:3128?q=1 ok", "proxy https://me:[REDACTED]@10.0.0.1:3128?q=1 ok"},
      {"git https://token:abc@example.org", "git https://token:[REDACTED]@example.org"},
      {"ws://host:80/a@b http://user@host/ x://:@h", "ws://host:80/a@b http://user@host/ x://:@h"},
  };
  for (auto& c : cases) EXPECT_EQ(core::redact_secrets(c.in), c.want) << c.in;
}

TEST(Ids, SafeIdsAndUuids) {
  for (const char* ok : {"a", "0123abcd", "chat_1-x"}) EXPECT_TRUE(core::is_safe_id(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "a.json"}) EXPECT_FALSE(core::is_safe_id(bad)) << bad;
  EXPECT_FALSE(core::is_safe_id(std::string(65, 'a')));
  auto u = core::uuid_v4_hex();
  ASSERT_EQ(u.size(), 32u);
  EXPECT_EQ(u[12], '4');
  EXPECT_NE(u, core::uuid_v4_hex());
}

TEST(Fs, WriteAtomicReplacesWholeAndKeepsModes) {
  TempDir t;
  auto target = t / "a/b/state.json";
  ASSERT_TRUE(core::write_atomic(target, "one"));
  ASSERT_TRUE(core::write_atomic(target, "two"));
  EXPECT_EQ(*core::read_file(target), "two");
  EXPECT_FALSE(std::filesystem::exists(t / "a/b/state.json.tmp"));
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((t / "a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Fs, ReadFileOfNothingOrAFolderIsNothing) {
  TempDir t;
  EXPECT_FALSE(core::read_file(t / "missing"));
  EXPECT_FALSE(core::read_file(t.path()));
}

TEST(Strings, EqualConstantTimeIsPlainEquality) {
  struct Case {
    std::string_view a, b;
    bool eq;
  } cases[] = {{"", "", true},        {"tok", "tok", true},  {"tok", "toK", false},
               {"tok", "tokk", false}, {"tok", "", false},    {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(core::equal_constant_time(c.a, c.b), c.eq) << c.a << "|" << c.b;
}
