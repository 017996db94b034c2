// The interception roads' own cost. Added latency of `exchange` and `forward_stream` over the
// same request sent directly with a kept client (p50 and p95 as counters, in ms), and how much of
// it is the new client and connection each exchange builds; streaming throughput with capture
// off and on; a capture write among 10,000 files (pruning lists them all); a 32 MiB upload read
// and rewritten. The sites are a loopback HTTPS fake reached through a CONNECT router, as in the
// tests.
//
//   build/release/bench/kelp_bench --benchmark_filter='Listen|Capture|Upload'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "proxy/core/clients.h"
#include "proxy/listen/capture.h"
#include "proxy/listen/capture_stream.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/listen_testing.h"
#include "proxy/listen/upload.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::listen {
namespace {

using Clock = std::chrono::steady_clock;
using kelp_testing::Reply;
using kelp_testing::SeenRequest;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads a body to its end, keeping only the count of bytes.
std::size_t drain(BodyStream& body) {
  std::size_t got = 0;
  kelp_net::run([&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto piece = co_await body.next();
      if (!piece || !*piece) co_return;
      got += (*piece)->size();
    }
  }());
  return got;
}

struct Fixture : testing::SiteFixture {
  std::shared_ptr<Core> core = start(site_settings());
};

kelp_net::Request direct_request(const std::string& body) {
  kelp_net::Request r;
  r.method = "POST";
  r.url = "https://claude.ai/api/echo";
  r.headers = {{"content-type", "application/json"}, {"accept-encoding", "identity"}};
  r.body = body;
  return r;
}

// Sends directly and reads the whole answer.
double direct_ms(const kelp_net::Client& client, const std::string& body) {
  const auto t = Clock::now();
  auto got = kelp_net::run(kelp_net::fetch(client, direct_request(body)));
  if (got.error || got.status != 200) std::abort();
  return ms_since(t);
}

// Arg: body size. The answer is the same size, so both directions carry it.
void BM_ListenAddedLatency(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Fixture fx;
  const std::string body(size, 'a');
  const std::string answer(size, 'b');
  fx.reply([&](const SeenRequest&) { return Reply::full(200, answer); });
  auto kept = upstream_client(*fx.core);
  if (!kept) std::abort();
  std::vector<double> direct, fresh, exchanged, streamed;
  for (auto _ : state) {
    direct.push_back(direct_ms(*kept, body));
    {
      const auto t = Clock::now();
      const auto& a = fx.core->config()->settings.providers.anthropic;
      auto client = build_client(a.connect_timeout_secs, a.idle_timeout_secs, fx.core->config()->settings.network,
                                 kelp_net::Redirects::none);
      if (!client) std::abort();
      auto got = kelp_net::run(kelp_net::fetch(*client, direct_request(body)));
      if (got.error) std::abort();
      fresh.push_back(ms_since(t));
    }
    {
      const auto t = Clock::now();
      auto got = kelp_net::run(exchange(fx.core, "claude.ai", {{{"content-type", "application/json"}}, "/api/echo", body, "POST"}));
      if (!got || got->body.size() != size) std::abort();
      exchanged.push_back(ms_since(t));
    }
    {
      const auto t = Clock::now();
      HttpResponse r = kelp_net::run(forward_stream(
          fx.core, "claude.ai", testing::request_of("POST", "/api/echo", {{"content-type", "application/json"}}, body)));
      if (testing::body_of(r).body.size() != size) std::abort();
      streamed.push_back(ms_since(t));
    }
    fx.site.forget_seen();
  }
  const double d95 = percentile(direct, 0.95);
  state.counters["direct_p50_ms"] = percentile(direct, 0.5);
  state.counters["direct_p95_ms"] = d95;
  state.counters["exchange_p95_ms"] = percentile(exchanged, 0.95);
  state.counters["forward_stream_p95_ms"] = percentile(streamed, 0.95);
  state.counters["added_exchange_p95_ms"] = percentile(exchanged, 0.95) - d95;
  state.counters["added_stream_p95_ms"] = percentile(streamed, 0.95) - d95;
  // A new client with a new TLS connection for the same request: the share of the added time
  // that building a client per exchange costs.
  state.counters["new_client_p95_ms"] = percentile(fresh, 0.95) - d95;
}
BENCHMARK(BM_ListenAddedLatency)->Arg(64 << 10)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListenAddedLatency)->Arg(1 << 20)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// A streamed answer of 256 MiB through forward_stream, capture off (0) and on (1); bytes per
// second as the app reads them.
void BM_ListenStreamThroughput(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  constexpr std::size_t kChunk = 256 << 10;
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  Fixture fx;
  if (!fx.core->apply(test_support::config_of(fx.site_settings(capture)))) std::abort();
  const std::string chunk(kChunk, 'x');
  fx.reply([&](const SeenRequest&) {
    Reply r = Reply::chunked(200, {{"Content-Type", "application/octet-stream"}});
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) r.chunk(chunk);
    return r.end_chunks();
  });
  // The same answer read directly with a client of the same settings: what the fake site, the
  // router and TLS allow on this machine.
  auto client = upstream_client(*fx.core);
  if (!client) std::abort();
  const auto t = Clock::now();
  const std::size_t direct = kelp_net::run([&]() -> boost::asio::awaitable<std::size_t> {
    kelp_net::Request q;
    q.url = "https://claude.ai/big";
    auto sent = co_await client->send(q);
    std::size_t got = 0;
    if (!sent) co_return got;
    for (;;) {
      auto piece = co_await sent->next();
      if (!piece || !*piece) co_return got;
      got += (*piece)->size();
    }
  }());
  if (direct != kTotal) std::abort();
  state.counters["direct_MB_per_s"] = static_cast<double>(kTotal) / 1e6 / (ms_since(t) / 1000);
  for (auto _ : state) {
    HttpResponse r = kelp_net::run(forward_stream(fx.core, "claude.ai", testing::request_of("GET", "/big")));
    auto& stream = *std::get<std::unique_ptr<BodyStream>>(r.body);
    if (drain(stream) != kTotal) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ListenStreamThroughput)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture copy alone over 1 GiB from memory: what capture on adds per byte streamed.
void BM_CaptureStreamOverhead(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  kelp_testing::TempDir dir;
  constexpr std::size_t kChunk = 256 << 10;
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  const std::string chunk(kChunk, 'x');
  class Generated final : public BodyStream {
   public:
    explicit Generated(const std::string& c) : chunk_(c) {}
    boost::asio::awaitable<kelp::expected<std::optional<std::string>, std::string>> next() override {
      if (sent_ >= kTotal) co_return std::nullopt;
      sent_ += chunk_.size();
      co_return chunk_;
    }

   private:
    const std::string& chunk_;
    std::size_t sent_ = 0;
  };
  for (auto _ : state) {
    std::unique_ptr<BodyStream> body = std::make_unique<Generated>(chunk);
    if (capture)
      body = std::make_unique<CaptureStream>(
          std::move(body), CaptureStream::Exchange{dir.path(), "claude.ai", "GET", "/big", {}, {}, {}, 200});
    if (drain(*body) != kTotal) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_CaptureStreamOverhead)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One exchange file written into a launch folder that holds 10,000 files, with the pruning rule
// that follows every write (a full listing at most once a second, over a few seconds of writes).
void BM_CaptureWriteAmong10000Files(benchmark::State& state) {
  kelp_testing::TempDir dir;
  const auto id = capture::begin_named_launch(dir.path(), "claude");
  if (!id) std::abort();
  const auto folder = dir / "captures" / *id;
  for (int i = 0; i < 10'000; ++i) std::ofstream(folder / ("old-" + std::to_string(i) + ".json")) << "{}";
  const Headers headers = {{"content-type", "application/json"}, {"accept", "*/*"}};
  const std::string request(4096, 'q'), response(16384, 'r');
  for (auto _ : state) {
    capture::write_exchange(dir.path(), {.host = "claude.ai",
                                         .method = "POST",
                                         .path = "/api/x/completion",
                                         .request_headers = headers,
                                         .response_headers = headers,
                                         .request = request,
                                         .response = response,
                                         .status = 200});
  }
  capture::end_launch(dir.path());
}
BENCHMARK(BM_CaptureWriteAmong10000Files)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 32 MiB upload read and its file part rewritten (the document reading aside).
void BM_UploadParseAndRewrite32MiB(benchmark::State& state) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"client_upload_id\"\r\n\r\nd-1\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n";
  std::string line = "The quarterly figures look steady; write to ann@example.com about them.\n";
  while (body.size() < (std::size_t{32} << 20)) body += line;
  body += "\r\n--XyZ--\r\n";
  const std::string redacted(body.size() / 2, 'r');
  for (auto _ : state) {
    auto form = upload::Form::parse("multipart/form-data; boundary=XyZ", body);
    if (!form || !form->file()) std::abort();
    std::string out = form->with_file("big (redacted).txt", "text/plain", redacted);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UploadParseAndRewrite32MiB)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelp_proxy::listen
