/*
 * Checks how token prices are read from a provider's web page, stored in pricing.json and used to
 * cost a turn. A page body is decoded by its charset, stripped of markup and searched for three
 * rows of four numbers, which become the flash and pro tiers. A refresh writes them to the file;
 * later reads take that file, or the defaults when it is missing or does not parse. The fixture
 * keeps the file in a temporary home, and tests that refresh point the page address at a local
 * server or a dead port. Cost tests pass fixed UTC times, since the hour chooses between peak and
 * off-peak prices.
 */
#include "llm/pricing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/pricing_routes.hpp"
#include "common/core/json_read.hpp"
#include "common/net/http_client.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using namespace std::chrono;
using nlohmann::json;
using qyx::testing::FakeLlm;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;

namespace {

// The provider's table as the page lays it out: each row's marker, then flash and pro off-peak,
// then flash and pro peak.
constexpr const char* kPage = R"(<!doctype html><html><body><table>
<tr><th>1M INPUT TOKENS (CACHE HIT) OFF-PEAK</th><td>$0.028</td><td>$0.07</td><td>$0.056</td><td>$0.14</td></tr>
<tr><th>1M INPUT TOKENS (CACHE MISS) OFF-PEAK</th><td>$0.28</td><td>$0.55</td><td>$0.56</td><td>$1.10</td></tr>
<tr><th>1M OUTPUT TOKENS OFF-PEAK</th><td>$0.42</td><td>$1.10</td><td>$0.84</td><td>$2</td></tr>
</table></body></html>)";

Prices page_prices() {
  Prices p;
  p.flash = Tier{0.056, 0.028, 0.56, 0.28, 0.84, 0.42};
  p.pro = Tier{0.14, 0.07, 1.10, 0.55, 2.0, 1.10};
  return p;
}

// A script for the fake server with a single route; the extra braces make routes an array holding
// one object.
json page_script(const std::string& body) {
  return json{{"routes", {{{"method", "GET"}, {"path", "/pricing"}, {"body", body}, {"content_type", "text/html; charset=utf-8"}}}}};
}

// sys_days counts in UTC, so the result does not depend on the machine's time zone.
system_clock::time_point utc(year_month_day day, hours h, minutes m = minutes(0), seconds s = seconds(0)) {
  return sys_days(day) + h + m + s;
}

// A weekday and a Saturday, because 02:00 is a peak hour on the first and not on the second.
const auto kWednesday = 2024y / January / 3;
const auto kSaturday = 2024y / January / 6;

struct PricingFixture : ::testing::Test {
  TempHome t;
  // Members are built in the order they are declared, so t must stay above this line, which asks
  // it for the data folder.
  std::filesystem::path file = t.data_dir() / "pricing.json";
  api::AppState state;

  // The host name set here is what a refresh stores as the source. The page address is cleared so
  // that one from the outer environment is not used; tests that fetch set their own.
  void SetUp() override {
    t.env.set("QYX_PRICE_PAGE_HOST", "prices.test");
    t.env.unset("QYX_PRICE_PAGE_URL");
  }
  // The handlers are called directly, with no server in between, so a test sees exactly the
  // status, type and body they return.
  net::Response get() {
    auto req = net::make_request("GET", "/api/pricing");
    return api::handle_get_pricing(state, req);
  }
  net::Response refresh() {
    auto req = net::make_request("POST", "/api/pricing");
    return api::handle_refresh_pricing(state, req);
  }
  // The parse result is dereferenced, so the answer must be JSON. Failed refreshes answer plain
  // text, and those tests compare r.body itself.
  static json body(const net::Response& r) { return *core::parse_json(r.body); }
};

}  // namespace

TEST_F(PricingFixture, WithoutAFileTheDefaultsAreAnswered) {
  auto r = get();
  ASSERT_EQ(r.status, 200);
  json b = body(r);
  EXPECT_EQ(b["prices"]["source"], "defaults");
  EXPECT_EQ(b["prices"]["updated_at"], "");
  // Comparing the dumped text also pins the sorted key order and the short number form; the pro
  // tier below is compared by value alone.
  EXPECT_EQ(b["prices"]["flash"].dump(),
            R"({"hit_off":0.003,"hit_peak":0.006,"miss_off":0.15,"miss_peak":0.3,"out_off":0.6,"out_peak":1.2})");
  EXPECT_EQ(b["prices"]["pro"], (json{{"hit_off", 0.022}, {"hit_peak", 0.044}, {"miss_off", 0.66},
                                      {"miss_peak", 1.32}, {"out_off", 1.98}, {"out_peak", 3.96}}));
  // The handler uses the current time, so only the type of the flag and the UTC offset of the time
  // can be checked.
  EXPECT_TRUE(b["peak"].is_boolean());
  EXPECT_TRUE(b["now_utc"].get<std::string>().ends_with("+00:00")) << b["now_utc"];
}

// A stored file is taken whole or not at all: one bad field gives the default prices, never a mix.
// Keys may come in any order, unknown keys are passed over, and arrays may give the fields by
// position. A missing or repeated field, a wrong type, text after the end or a byte that is not
// UTF-8 rejects the file.
TEST_F(PricingFixture, StoredFileIsReadStrictly) {
  // Six different numbers in the order of Tier's fields, so two swapped fields would show against
  // Tier{1, 2, 3, 4, 5, 6}.
  const std::string tier = R"({"hit_peak":1,"hit_off":2,"miss_peak":3,"miss_off":4,"out_peak":5,"out_off":6})";
  const std::string no_out_off = R"({"hit_peak":1,"hit_off":2,"miss_peak":3,"miss_off":4,"out_peak":5})";
  Prices read;
  read.flash = Tier{1, 2, 3, 4, 5, 6};
  read.pro = read.flash;
  read.updated_at = "2025-01-01T00:00:00+00:00";
  read.source = "s";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"flash":)" + tier + R"(,"pro":)" + tier + R"(,"updated_at":"2025-01-01T00:00:00+00:00","source":"s"})", true},
      {R"( {"source":"s","extra":[1],"pro":)" + tier + R"(,"flash":)" + tier + R"(,"updated_at":"2025-01-01T00:00:00+00:00"} )" "\n", true},
      {R"([[1,2,3,4,5,6],[1,2,3,4,5,6],"2025-01-01T00:00:00+00:00","s"])", true},
      {R"({"flash":)" + tier + R"(,"pro":)" + tier + R"(,"updated_at":"2025-01-01T00:00:00+00:00"})", false},
      {R"({"flash":)" + tier + R"(,"pro":)" + no_out_off + R"(,"updated_at":"","source":"s"})", false},
      {R"({"flash":)" + tier + R"(,"pro":)" + tier + R"(,"updated_at":"","source":"s"}x)", false},
      {R"({"flash":)" + tier + R"(,"pro":)" + tier + R"(,"updated_at":"","source":"s","source":"t"})", false},
      {R"({"flash":)" + tier + R"(,"pro":)" + tier + R"(,"updated_at":"","source":7})", false},
      {R"({"flash":{"hit_peak":"1","hit_off":2,"miss_peak":3,"miss_off":4,"out_peak":5,"out_off":6},"pro":)" + tier +
           R"(,"updated_at":"","source":"s"})",
       false},
      {R"([[1,2,3,4,5],[1,2,3,4,5,6],"","s"])", false},
      {"{\"flash\":" + tier + ",\"pro\":" + tier + ",\"updated_at\":\"\",\"source\":\"\xff\"}", false},
      {"", false},
  };
  // The file is rewritten for each row, so a load must follow the text now on disk and not an
  // earlier result.
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(load_prices(), c.reads ? read : default_prices()) << c.text;
  }
}

TEST(PricesFileText, FieldOrderWholeNumbersAndNoFinalLineFeed) {
  Prices p = page_prices();
  p.updated_at = "2025-03-01T10:00:00.5+00:00";
  p.source = "prices.test";
  EXPECT_EQ(prices_file_text(p), R"({
  "flash": {
    "hit_peak": 0.056,
    "hit_off": 0.028,
    "miss_peak": 0.56,
    "miss_off": 0.28,
    "out_peak": 0.84,
    "out_off": 0.42
  },
  "pro": {
    "hit_peak": 0.14,
    "hit_off": 0.07,
    "miss_peak": 1.1,
    "miss_off": 0.55,
    "out_peak": 2.0,
    "out_off": 1.1
  },
  "updated_at": "2025-03-01T10:00:00.5+00:00",
  "source": "prices.test"
})");
  // What is written must read back equal, including the time, whose half second is carried as
  // plain text.
  EXPECT_EQ(parse_prices(prices_file_text(p)), p);
}

// Tags and runs of white space become one space, and the ends are trimmed. A lone closing bracket
// goes too, while an opening one that is never closed takes the rest of the page with it.
TEST(PricePage, StripsMarkupAndCollapsesWhiteSpace) {
  // A literal is split where the letter b follows a hex escape, since the escape would otherwise
  // take the b in as a further digit.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a<b>c", "a c"},
      {"<p>x</p>\n\t<p>y</p>", "x y"},
      {"1 > 0", "1 0"},
      {"keep <unclosed tag", "keep"},
      {"\xC2\xA0 a\xE2\x80\x83" "b\xE3\x80\x80", "a b"},  // no-break, em and ideographic spaces
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_page_markup(c.in), c.want) << c.in;
}

// A row is its marker, matched by exact case after the markup is stripped, and the four numbers
// that follow. A tag between words is harmless, but inside one it splits the word: OFF-PE<i>AK
// becomes OFF-PE AK and is not found. Pieces such as v1.2.3 and lone dots are passed over. When
// several rows are unreadable, as on the page ending after 1 2 3, cache hit is the one named.
TEST(PricePage, RowsMarkersAndNumbers) {
  const std::string hit = "CACHE HIT) OFF-PEAK 1 2 3 4 ";
  const std::string miss = "CACHE MISS) OFF-PEAK 5 6 7 8 ";
  const std::string out = "OUTPUT TOKENS OFF-PEAK 9 10 11 12";
  struct Case {
    std::string page;
    std::string error;  // empty: the page reads
  } cases[] = {
      {hit + miss + out, ""},
      {out + "<br>" + miss + "<br>" + hit, ""},  // each row is searched from the start
      {"(CACHE</td>\n<td>HIT)<b> OFF-PEAK</b>: 1 2 3 4 " + miss + out, ""},
      {"CACHE\xC2\xA0HIT)\xE2\x80\x83OFF-PEAK 1 2 3 4 " + miss + out, ""},
      {"CACHE HIT) OFF-PEAK v1.2.3 . .. 1 2 3 4 " + miss + out, ""},
      {"CACHE HIT) OFF-PE<i>AK 1 2 3 4 " + miss + out, "не нашёл cache hit"},
      {"cache hit) off-peak 1 2 3 4 " + miss + out, "не нашёл cache hit"},
      {"CACHE HIT) OFF-PEAK 1 2 3", "не нашёл cache hit"},
      {hit + out, "не нашёл cache miss"},
      {hit + miss, "не нашёл output"},
      {hit + miss + "OUTPUT TOKENS OFF-PEAK 9 10 11", "не нашёл output"},
  };
  // The hit row 1 2 3 4 means flash off 1, pro off 2, flash peak 3, pro peak 4, so flash starts
  // with 3, 1 and pro with 4, 2. The other two rows follow the same way.
  Prices want;
  want.flash = Tier{3, 1, 7, 5, 11, 9};
  want.pro = Tier{4, 2, 8, 6, 12, 10};
  for (const auto& c : cases) {
    auto r = parse_price_page(c.page);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the result below is dereferenced only when it holds
      // prices.
      ASSERT_TRUE(r) << c.page << " -> " << r.error();
      EXPECT_EQ(*r, want) << c.page;
    } else {
      ASSERT_FALSE(r) << c.page;
      EXPECT_EQ(r.error(), c.error) << c.page;
    }
  }
  // Dollar signs separate the numbers; the provider's layout reads as its own figures.
  EXPECT_EQ(parse_price_page(kPage), page_prices());
}

// The charset name may be quoted. With no charset, or an unknown one, the body is read as UTF-8
// and an invalid byte becomes the replacement character EF BF BD. Decoding comes before stripping,
// which looks for white space in UTF-8 text.
TEST(PricePage, BodyIsDecodedByItsCharset) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string want;
  } cases[] = {
      {"a\xA0" "b", "text/html; charset=ISO-8859-1", "a\xC2\xA0" "b"},
      {"\xCF\xF0\xE8", "text/html;charset=\"windows-1251\"", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"ok\xFF", "text/html", "ok\xEF\xBF\xBD"},
      {"ok\xFF", "text/html; charset=no-such-charset", "ok\xEF\xBF\xBD"},
      {"\xD0\x9F", "", "\xD0\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_page_body(c.body, c.content_type), c.want) << c.content_type;
  // A no-break space in Latin-1 separates the marker's words; read as UTF-8 it would not.
  const std::string page = "CACHE\xA0HIT) OFF-PEAK 1 2 3 4";
  EXPECT_EQ(strip_page_markup(decode_page_body(page, "text/html; charset=iso-8859-1")), "CACHE HIT) OFF-PEAK 1 2 3 4");
}

TEST_F(PricingFixture, RefreshStoresTheFetchedPrices) {
  FakeLlm fake(page_script(kPage));
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The address is known only once the fake server runs, so the variable is set after it starts.
  t.env.set("QYX_PRICE_PAGE_URL", fake.base_url() + "/pricing");
  auto r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body(r);
  EXPECT_EQ(b["ok"], true);
  EXPECT_TRUE(b["peak"].is_boolean());
  Prices want = page_prices();
  want.source = "prices.test";
  // The time comes from the clock, so it is copied from the answer; the file must then hold that
  // same time.
  want.updated_at = b["prices"]["updated_at"].get<std::string>();
  EXPECT_TRUE(want.updated_at.ends_with("+00:00")) << want.updated_at;
  EXPECT_EQ(b["prices"], prices_to_json(want));
  EXPECT_EQ(read_text(file), prices_file_text(want));
  // No temporary file may be left beside the stored one.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  // Every reader takes the stored file from now on.
  EXPECT_EQ(body(get())["prices"], prices_to_json(want));
  // The read just above was answered from the file, so the page was fetched once, by the refresh.
  EXPECT_EQ(fake.hits("GET", "/pricing"), 1);
}

// Covers a page that arrives but cannot be read and a page that cannot be fetched. Both answer 502
// with the reason as plain text, and the stored file must keep its exact bytes.
TEST_F(PricingFixture, FailedRefreshLeavesTheFileAlone) {
  const std::string stored = prices_file_text(default_prices());
  write_text(file, stored);

  // The hit row has three numbers where four are needed.
  FakeLlm fake(page_script("<p>1M INPUT TOKENS (CACHE HIT) OFF-PEAK $0.028 $0.07 $0.056</p>"));
  ASSERT_TRUE(fake.ok()) << fake.error();
  t.env.set("QYX_PRICE_PAGE_URL", fake.base_url() + "/pricing");
  auto r = refresh();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "не нашёл cache hit");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(read_text(file), stored);

  // Nothing listens on a port that was free a moment ago: the client's own text is answered.
  const std::string dead = "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/pricing";
  t.env.set("QYX_PRICE_PAGE_URL", dead);
  // A direct request to the same dead address supplies the wording to expect, so no system error
  // text is written into the test.
  auto expected = net::HttpClient().get(dead);
  ASSERT_FALSE(expected);
  r = refresh();
  EXPECT_EQ(r.status, 502);
  // The client's text carries the milliseconds the attempt took.
  const auto no_digits = [](std::string s) { return std::erase_if(s, [](char c) { return c >= '0' && c <= '9'; }), s; };
  EXPECT_EQ(no_digits(r.body), no_digits(expected.error().text));
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(read_text(file), stored);
}

TEST_F(PricingFixture, UnwritableFileIsAnError) {
  FakeLlm fake(page_script(kPage));
  ASSERT_TRUE(fake.ok()) << fake.error();
  t.env.set("QYX_PRICE_PAGE_URL", fake.base_url() + "/pricing");
  // The folder is not empty, so neither a write nor a rename can put a file in its place. The page
  // itself reads well, which is why the answer is 500 and not the 502 of a failed fetch.
  std::filesystem::create_directories(file / "in-the-way");  // a folder where the file goes
  auto r = refresh();
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(load_prices(), default_prices());
}

// The windows run from 01:00 to 04:00 and from 06:00 to 10:00, with the start included and the end
// not: 03:59:59 is peak, 04:00 is not. Saturday 02:00 and Sunday 07:00 would be peak on a weekday.
TEST(PeakHour, WeekdayWindowsInUtc) {
  struct Case {
    system_clock::time_point at;
    bool peak;
  } cases[] = {
      {utc(kSaturday, hours(2)), false},
      {utc(2024y / January / 7, hours(7)), false},  // Sunday
      {utc(kWednesday, hours(0), minutes(59), seconds(59)), false},
      {utc(kWednesday, hours(1)), true},
      {utc(kWednesday, hours(3), minutes(59), seconds(59)), true},
      {utc(kWednesday, hours(4)), false},
      {utc(kWednesday, hours(5), minutes(59)), false},
      {utc(kWednesday, hours(6)), true},
      {utc(kWednesday, hours(9), minutes(59), seconds(59)), true},
      {utc(kWednesday, hours(10)), false},
      {utc(2024y / January / 1, hours(1)), true},  // Monday
      {utc(2024y / January / 5, hours(9)), true},  // Friday
  };
  for (const auto& c : cases) EXPECT_EQ(is_peak_hour(c.at), c.peak) << c.at.time_since_epoch().count();
}

// With no file stored the default prices apply. A model name containing pro, in small or capital
// letters, takes the pro tier, and deepseek-chat takes flash. The counts passed are cached,
// uncached and output tokens, in that order.
TEST_F(PricingFixture, TurnCostChoosesTierAndPeriod) {
  const auto off = utc(kSaturday, hours(2));
  const auto peak = utc(kWednesday, hours(7));
  struct Case {
    const char* model;
    const char* tier;
  } tiers[] = {{"deepseek-coder-pro", "pro"}, {"DeepSeek-PRO-X", "pro"}, {"deepseek-chat", "flash"}};
  for (const auto& c : tiers) EXPECT_EQ(compute_turn_cost(c.model, 0, 0, 0, off)["tier"], c.tier) << c.model;

  // Prices are per million tokens, so a million uncached tokens cost the flash off-peak miss price
  // itself, 0.15.
  json v = compute_turn_cost("deepseek-chat", 0, 1'000'000, 0, off);
  EXPECT_EQ(v, (json{{"model", "deepseek-chat"},
                     {"tier", "flash"},
                     {"peak", false},
                     {"price", {{"hit", 0.003}, {"miss", 0.15}, {"out", 0.6}}},
                     {"parts",
                      {{"cached", {{"tokens", 0}, {"usd", 0.0}}},
                       {"uncached", {{"tokens", 1'000'000}, {"usd", 0.15}}},
                       {"output", {{"tokens", 0}, {"usd", 0.0}}}}},
                     {"total_usd", 0.15},
                     {"updated_at", ""},
                     {"source", "defaults"}}));
  // One cached token costs 0.003 / 1,000,000, which is 3e-9; rounding must keep nine decimals for
  // it to survive.
  EXPECT_EQ(compute_turn_cost("deepseek-chat", 1, 0, 0, off)["parts"]["cached"]["usd"].get<double>(), 0.000000003);

  json p = compute_turn_cost("deepseek-pro", 2'000'000, 1'000'000, 500'000, peak);
  EXPECT_EQ(p["peak"], true);
  EXPECT_EQ(p["price"], (json{{"hit", 0.044}, {"miss", 1.32}, {"out", 3.96}}));
  // 2 million at 0.044, 1 million at 1.32 and half a million at 3.96 add up to 3.388. The
  // comparison allows for the last bits of a floating-point sum.
  EXPECT_DOUBLE_EQ(p["total_usd"].get<double>(), 0.088 + 1.32 + 1.98);
}

// The total is rounded from the unrounded amounts, not from the rounded parts. Two parts of 4e-10
// each round to 0 at nine decimals, yet their sum of 8e-10 rounds to 1e-9, so a total can exceed
// the parts shown.
TEST_F(PricingFixture, TurnCostRoundsPartsAndTotalFromRawAmounts) {
  Prices p = default_prices();
  p.flash.miss_off = 0.0004;  // one token: 4e-10 dollars
  p.flash.out_off = 0.0004;
  p.pro.out_off = 1e308;
  write_text(file, prices_file_text(p));
  const auto off = utc(kSaturday, hours(2));

  json v = compute_turn_cost("flash", 0, 1, 1, off);
  EXPECT_EQ(v["parts"]["uncached"]["usd"], 0.0);
  EXPECT_EQ(v["parts"]["output"]["usd"], 0.0);
  EXPECT_EQ(v["total_usd"].get<double>(), 0.000000001);

  // Amounts beyond a double are not numbers at all.
  json big = compute_turn_cost("pro", 0, 0, 1'000'000'000'000, off);
  // The price still fits a double and is answered. A million times that price is about 1e314, past
  // the double range, and JSON has no infinity, so the amounts become null.
  EXPECT_EQ(big["price"]["out"], 1e308);
  EXPECT_TRUE(big["parts"]["output"]["usd"].is_null());
  EXPECT_TRUE(big["total_usd"].is_null());
}
