// The browser endpoints as the native host reaches them, each request handed straight to its
// route (token check, JSON body, protection work, answer):
// - "response": one piece of a ChatGPT reply of 1 KiB or 64 KiB, with 1, 64 or 512 sessions open
//   and capture off or on; every session's reply ends after a number of pieces (its last piece
//   records the exchange and, with capture on, hands its file to the capture thread) and a new one
//   is opened untimed. The sessions' first replies are of every length up to a whole one, so that
//   replies end at the steady rate from the start, as they do on a busy browser: were they all
//   opened at once, the run would see 512 replies end together, or none at all.
//   p50 and p99 of one piece, in ms, as counters.
// - "document": a text file of 48 MB and one of 47 MiB with values in it, read,
//   redacted and answered; the peak resident memory of the call, the request's body included, in
//   MiB and as a multiple of the file's size.
//
//   build/release/bench/kelp_bench --benchmark_filter=WebRoute
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/memory.h"
#include "platform/memory_reuse.h"
#include "proxy/bridge/bridge_testing.h"
#include "proxy/bridge/web_router.h"
#include "proxy/core/core_test_fixture.h"
#include "proxy/core/docs_service.h"
#include "text/base64.h"
#include "text/json.h"

namespace kelp_proxy::web {
namespace {

namespace bj = boost::json;
using Steady = std::chrono::steady_clock;

// A core with its browser endpoints; answers read on the calling thread. The allocator is set
// as kelp-headless sets it, since the endpoints run in this process here.
class Endpoints {
 public:
  explicit Endpoints(bool capture, std::uint32_t max_mb = 25) {
    static const bool reusing = kelp_platform::keep_freed_memory_for_reuse();
    (void)reusing;
    kelp_config::Settings s = test_support::CoreFixture::settings();
    s.interception.capture = capture;
    s.documents.max_mb = max_mb;
    s.documents.timeout_secs = 600;
    CoreOptions o = fx_.options();
    o.docs = docs::DocsService::open(fx_.paths.data_dir, pool_.get_executor());
    core_ = fx_.start(std::move(s), std::move(o));
    for (Route& r : router(core_)) routes_.push_back(std::move(r));
    token_ = kelp_testing::read_file(fx_.paths.data_dir / "admin.token");
  }

  HttpRequest request(std::string_view route, std::string body) const {
    return bridge_testing::request_of("POST", std::string(kPrefix) + std::string(route),
                                   {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}},
                                   std::move(body));
  }
  HttpResponse call(HttpRequest r) {
    for (const Route& route : routes_)
      if (route.path == r.target) {
        auto f = boost::asio::co_spawn(io_, route.handler(std::move(r)), boost::asio::use_future);
        io_.restart();
        io_.run();
        return f.get();
      }
    return HttpResponse::whole(404, "", "");
  }
  bj::object answer(std::string_view route, std::string body) {
    const HttpResponse r = call(request(route, std::move(body)));
    return bj::parse(bridge_testing::body_of(r)).as_object();
  }

 private:
  boost::asio::thread_pool pool_{2};
  test_support::CoreFixture fx_;
  std::shared_ptr<Core> core_;
  std::vector<Route> routes_;
  std::string token_;
  boost::asio::io_context io_;
};

// A ChatGPT send with one e-mail address; the ticket of its reply session.
std::string open_session(Endpoints& e) {
  static const std::string body = [] {
    bj::object request{{"site", "chatgpt.com"}, {"method", "POST"}, {"path", "/backend-api/conversation"}};
    request["body"] = kelp_text::base64::encode(
        R"({"action":"next","messages":[{"author":{"role":"user"},"content":{"content_type":"text","parts":["mail alice@example.com"]}}]})");
    return bj::serialize(request);
  }();
  return std::string(e.answer("request", body).at("ticket").as_string());
}

// A streamed ChatGPT reply of about `bytes` bytes that names the address now and then, cut into
// pieces of `piece` bytes wherever the cut falls.
std::vector<std::string> reply_pieces(std::size_t bytes, std::size_t piece) {
  std::string reply =
      "event: delta\ndata: {\"p\": \"\", \"o\": \"add\", \"v\": {\"message\": {\"id\": \"m1\", \"author\": "
      "{\"role\": \"assistant\"}, \"content\": {\"content_type\": \"text\", \"parts\": [\"\"]}, \"status\": "
      "\"in_progress\"}, \"conversation_id\": \"c-1\"}, \"c\": 0}\n\n";
  for (int i = 0; reply.size() < bytes; ++i)
    reply += "event: delta\ndata: {\"p\": \"/message/content/parts/0\", \"o\": \"append\", \"v\": \"" +
             std::string(i % 8 == 0 ? "Write to [EMAIL_1] about it. " : "The plan for Thursday looks steady. ") +
             "\"}\n\n";
  reply += "data: [DONE]\n\n";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < reply.size(); at += piece) out.push_back(reply.substr(at, piece));
  return out;
}

std::string piece_body(std::string_view ticket, std::string_view bytes, bool done) {
  std::string body = R"({"ticket":")" + std::string(ticket) + R"(","chunk":")" + kelp_text::base64::encode(bytes) + "\"";
  body += done ? R"(,"done":true})" : R"(,"content_type":"text/event-stream","status":200})";
  return body;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// Args: piece bytes, open sessions, capture (0 or 1).
void BM_WebRouteResponse(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const auto sessions = static_cast<std::size_t>(state.range(1));
  Endpoints e(state.range(2) != 0);
  // A reply of 64 pieces of 1 KiB, or 16 of 64 KiB; and the first replies, of 1 piece to as many.
  const std::size_t reply_bytes = piece == 1024 ? 64 * 1024 : 1024 * 1024;
  const std::vector<std::string> pieces = reply_pieces(reply_bytes, piece);
  std::vector<std::vector<std::string>> first;
  for (std::size_t n = 1; n <= reply_bytes / piece; ++n) first.push_back(reply_pieces(n * piece, piece));
  struct Open {
    std::string ticket;
    const std::vector<std::string>* pieces = nullptr;
    std::size_t next = 0;
  };
  std::vector<Open> open(sessions);
  for (std::size_t i = 0; i < sessions; ++i) open[i] = Open{open_session(e), &first[i % first.size()], 0};
  std::vector<double> ms;
  std::size_t turn = 0;
  for (auto _ : state) {
    Open& o = open[turn++ % sessions];
    const bool done = o.next == o.pieces->size();
    HttpRequest r = e.request("response", piece_body(o.ticket, done ? "" : (*o.pieces)[o.next], done));
    const auto t0 = Steady::now();
    const HttpResponse answer = e.call(std::move(r));
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (answer.status != 200) {
      state.SkipWithError("a piece was refused");
      break;
    }
    benchmark::DoNotOptimize(answer);
    if (done) {
      state.PauseTiming();
      o = Open{open_session(e), &pieces, 0};
      state.ResumeTiming();
    } else {
      ++o.next;
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_WebRouteResponse)
    ->ArgsProduct({{1024, 64 * 1024}, {1, 64, 512}, {0, 1}})
    ->ArgNames({"piece", "sessions", "capture"})
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// A text file of `bytes` bytes with an address in every line, as a DocRequest body.
std::string document_body(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (int i = 0; text.size() < bytes; ++i)
    text += i % 16 == 0 ? "Contact alice@example.com about the quarterly plan.\n"
                        : "The figures look steady and the team meets on Thursday.\n";
  text.resize(bytes);
  bj::object o{{"site", "chatgpt.com"}, {"page", "/c/abc123"}, {"name", "notes.txt"}};
  o["data"] = kelp_text::base64::encode(text);
  return bj::serialize(o);
}

void BM_WebRouteDocumentPeakMemory(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Endpoints e(false, 64);
  for (auto _ : state) {
    const double before = kelp_bench::trimmed_base();
    HttpRequest r = e.request("document", document_body(bytes));
    const double with_body = kelp_bench::trimmed_base();
    const HttpResponse answer = e.call(std::move(r));
    const double peak = kelp_bench::memory_mib("VmHWM:");
    const bj::object d = bj::parse(bridge_testing::body_of(answer)).as_object();
    if (d.at("action") != "replace") state.SkipWithError("the document was not replaced");
    const double size_mib = static_cast<double>(bytes) / 1048576.0;
    // Beyond the received body, and with it (the body is the route's to read and drop).
    state.counters["added_peak_mib"] = peak - with_body;
    state.counters["peak_with_body_mib"] = peak - before;
    state.counters["times_size"] = (peak - before) / size_mib;
    state.counters["redacted"] = static_cast<double>(d.at("redacted").as_int64());
  }
}
// 48 MB, and the largest file the status tells the browser side it may send (47 MiB): a file of
// 48 MiB is 64 MiB of base64 and does not fit a request.
BENCHMARK(BM_WebRouteDocumentPeakMemory)
    ->Arg(48'000'000)
    ->Arg(std::int64_t{kMaxDocumentMb} << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelp_proxy::web
