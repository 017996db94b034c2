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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/core/clients.h"
#include "proxy/listen/capture.h"
#include "proxy/listen/capture_stream.h"
#include "proxy/listen/forward.h"
#include "proxy/listen/listen_testing.h"
#include "proxy/listen/upload.h"
#include "testing/connect_router.h"
#include "testing/temp_dir.h"

namespace kelp_proxy::listen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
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
    // The direct call last, before the fake site forgets what it saw: taken first, right after
    // the fake freed its copies of the bodies, it paid for the fake's memory being faulted in
    // again and ranged 14-146 ms at 1 MiB where the roads took 5-46.
    direct.push_back(direct_ms(*kept, body));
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

// A site that answers every request with `total` bytes, chunked in 1 MiB pieces written from one
// buffer, over TLS with the test authority's leaf. The tests' fake site builds each answer whole in
// memory before it sends a byte, which held a 256 MiB stream below what the road itself does.
class BulkSite {
 public:
  BulkSite(const kelp_testing::TestCa& ca, std::size_t total) : total_(total) {
    ssl_.use_certificate_chain(asio::buffer(ca.leaf_pem));
    ssl_.use_private_key(asio::buffer(ca.key_pem), asio::ssl::context::pem);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BulkSite() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  static constexpr std::size_t kPiece = 1 << 20;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Requests without bodies, one after another on a kept connection.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), ssl_);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string size_line = (std::ostringstream() << std::hex << kPiece << "\r\n").str();
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(tls, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
      if (ec) co_return;
      buffer.erase(0, n);
      if (auto [wec, w] = co_await asio::async_write(tls, asio::buffer(kHead), kTuple); wec) co_return;
      for (std::size_t sent = 0; sent < total_; sent += kPiece) {
        const std::array<asio::const_buffer, 3> chunk{asio::buffer(size_line), asio::buffer(piece_),
                                                      asio::buffer("\r\n", 2)};
        if (auto [wec, w] = co_await asio::async_write(tls, chunk, kTuple); wec) co_return;
      }
      if (auto [wec, w] = co_await asio::async_write(tls, asio::buffer("0\r\n\r\n", 5), kTuple); wec) co_return;
    }
  }

  std::size_t total_;
  std::string piece_ = std::string(kPiece, 'x');
  asio::io_context io_{1};
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A streamed answer of 1 GiB through forward_stream from a fast fake site, capture off (0) and on
// (1); bytes per second as the app reads them.
void BM_ListenStreamThroughput(benchmark::State& state) {
  const bool capture = state.range(0) != 0;
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  Fixture fx;
  BulkSite bulk(fx.ca, kTotal);
  kelp_testing::ConnectRouter to_bulk(bulk.port());
  auto settings = fx.site_settings(capture);
  settings.network.proxy_url = to_bulk.url();
  if (!fx.core->apply(test_support::config_of(settings))) std::abort();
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
