// Context sizes read from error texts and remembered per endpoint, and where the LLM router is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "llm/context_probe.hpp"
#include "llm/n_ctx_text.hpp"
#include "llm/router_url.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;

// Patterns are tried in turn, and one whose number is unusable lets the next try. In the second
// row 256 is under the floor, so the context size wording supplies 8192, while 512 itself is
// accepted. The upper-case key finds nothing, so the key's case counts.
TEST(LearnedContext, ParseNCtx) {
  struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"context size (8192 tokens) exceeded; {\"n_ctx\": 4096}", 4096},  // pattern order, not position
      {"n_ctx: 256, available context size (8192)", 8192},                 // below 512 passes on
      {"{\"n_ctx\" : 16384}", 16384},
      {"request exceeds the available context size (32768 tokens)", 32768},
      {"context size (unknown)", std::nullopt},
      {"n_ctx: 1234567890123456789012345", std::nullopt},  // does not fit: skipped
      {"n_ctx: 1234567890123456789012345 and context size (2048)", 2048},
      {"\"N_CTX\": 4096", std::nullopt},
      {"n_ctx: 512", 512},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_n_ctx(c.text), c.want) << c.text;
}

// The refusals of the endpoints people use, as the turn's error text carries them: each one is a
// context refusal, and the window it names is read.
TEST(LearnedContext, CommonRefusalWordings) {
  // A row without a window is a refusal that states no limit, so recognising the refusal and
  // reading the size are checked apart. Where a text holds several numbers the limit is wanted,
  // not the request: 200000 rather than 210000. A comma inside the number, as in 8,192, is read
  // through.
  struct {
    const char* text;
    std::optional<std::uint64_t> window;
  } cases[] = {
      {R"(LLM HTTP 400 Bad Request: {"error":{"message":"This model's maximum context length is 65536 tokens. However, you requested 70000 tokens (65904 in the messages, 4096 in the completion). Please reduce the length of the messages or completion.","type":"invalid_request_error","param":null,"code":"invalid_request_error"}})",
       65536},
      {R"(LLM HTTP 400 Bad Request: {"error":{"message":"Request too large.","type":"invalid_request_error","code":"context_length_exceeded"}})",
       std::nullopt},
      {R"(LLM HTTP 400 Bad Request: {"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
       200000},
      {"LLM HTTP 400 Bad Request: Input is too long for requested model.", std::nullopt},
      {R"(LLM HTTP 400 Bad Request: {"error":{"message":"Your input exceeds the context window of this model. Please adjust your input and try again."}})",
       std::nullopt},
      {"LLM HTTP 400 Bad Request: the prompt exceeds the context window of 8,192 tokens", 8192},
      {R"(LLM HTTP 400 Bad Request: {"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
       8192},
      {"LLM HTTP 400 Bad Request: Prompt contains 40000 tokens, too large for model with 32768 maximum context length", 32768},
      {"LLM HTTP 400 Bad Request: The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).",
       1048576},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(is_context_refusal(c.text)) << c.text;
    EXPECT_EQ(parse_n_ctx(c.text), c.window) << c.text;
  }
  // The rate limit text speaks of tokens and a limit too, so those words alone must not pass for a
  // context refusal.
  for (const char* other : {"LLM HTTP 429 Too Many Requests: rate limit reached for tokens per minute",
                            "stream error: connection reset", "LLM HTTP 401 Unauthorized: invalid api key"})
    EXPECT_FALSE(is_context_refusal(other)) << other;
}

// The key is the base address without outer blanks and trailing slashes, then a bar and the model.
// Both spellings land on one key, so 4096 replaces 8192.
TEST(LearnedContext, RememberSharesKeysAcrossSlashesAndSpaces) {
  remember_n_ctx(" http://learn.test:1/v1/ ", "m", 8192);
  remember_n_ctx("http://learn.test:1/v1//", "m", 4096);  // the later size wins
  EXPECT_EQ(context_size_cache().peek("http://learn.test:1/v1|m"), 4096u);
  // The line above spells the key out; this one builds it with context_cache_key, so the two forms
  // must agree.
  EXPECT_EQ(context_size_cache().fresh(context_cache_key("http://learn.test:1/v1", "m")), 4096u);
  EXPECT_EQ(context_size_cache().peek("http://learn.test:1/v1|M"), std::nullopt);
}

namespace {
// Listens on 127.0.0.1:port while alive; `ok` false when the port is taken.
struct Listener {
  int fd = -1;
  bool ok = false;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets bind succeed while closed connections of an earlier listener linger on the
    // port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // listen runs only after a successful bind. Nothing calls accept: the kernel completes waiting
    // connections itself, which is enough for a probe that only connects.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener() { ::close(fd); }
};
}  // namespace

// One test, so no two cases race for port 47900 in parallel processes.
TEST(RouterUrl, Resolution) {
  qyx::testing::ScopedEnvs env;
  env.set("QYX_ROUTER_URL", "http://r///");
  EXPECT_EQ(resolve_router_url(), "http://r");
  env.set("QYX_ROUTER_URL", " http://r/ ");
  EXPECT_EQ(resolve_router_url(), " http://r/ ");  // other white space is kept
  // Blanks alone count as no address, so the choice moves on to the local port.
  env.set("QYX_ROUTER_URL", "   ");
  env.set("QYX_PORTAL_URL", "https://v/");
  {
    // The inner block closes the listener before the port is tested as free below.
    Listener l(47900);
    if (l.ok) EXPECT_EQ(resolve_router_url(), "http://127.0.0.1:47900");
  }
  // A listener on the port would win over the portal address, so the rows below need it silent.
  if (!qyx::testing::port_is_free(47900)) {
    GTEST_SKIP() << "something else listens on 47900";
  }
  // The portal address must start with a lower-case http or https scheme. The last two rows do
  // not, and fall back to the local address.
  struct {
    const char* vendor;
    const char* want;
  } cases[] = {{"https://v/", "https://v/router"},
               {"http://v//", "http://v/router"},
               {"HTTPS://v", "http://127.0.0.1:47900"},
               {"v.example", "http://127.0.0.1:47900"}};
  for (auto& c : cases) {
    env.set("QYX_PORTAL_URL", c.vendor);
    EXPECT_EQ(resolve_router_url(), c.want) << c.vendor;
  }
  env.unset("QYX_ROUTER_URL");
  env.set("QYX_PORTAL_URL", "https://v/");
  EXPECT_EQ(resolve_router_url(), "https://v/router");
}
