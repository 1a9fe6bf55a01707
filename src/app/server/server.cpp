#include "app/server/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "library/sys/sys.h"
#include "library/text/duration.h"

namespace vantor::server {

namespace {

const Error errInvalidRequest = Error::New("invalid request");
const Error errOversize =
    Error::New("udp datagram larger than " + std::to_string(engine::kUDPBufSize) +
               " bytes, only its start was received");

// EDNS (RFC 6891): the version this server speaks, its UDP payload size, and
// the extended response code BADVERS.
// How long an orderly stop waits for the queries in flight.
constexpr std::chrono::milliseconds kInFlightLimit{2000};

constexpr uint8_t kEDNSVersion = 0;
constexpr int kEDNSPayload = 1232;
constexpr uint16_t kRCodeBadVersion = 16;

uint8_t ednsVersion(const dnsmessage::Resource& opt) {
  return static_cast<uint8_t>(opt.Header.TTL >> 16);
}

// What a query that parsed is answered with before any handling.
enum class verdict : uint8_t { answer, formErr, badVers, notImp, refused };

// The checks a parsed query passes before it is handled, in this order:
// exactly one question (RFC 9619), at most one OPT record of EDNS version 0,
// the QUERY opcode, class IN.
verdict checkQuery(const dnsmessage::Message& m) {
  if (m.Questions.size() != 1) return verdict::formErr;
  const dnsmessage::Resource* opt = nullptr;
  for (const dnsmessage::Resource& r : m.Additionals) {
    if (r.Header.Type != dnsmessage::TypeOPT) continue;
    if (opt != nullptr) return verdict::formErr;
    opt = &r;
  }
  if (opt != nullptr && ednsVersion(*opt) > kEDNSVersion) return verdict::badVers;
  if (m.Header.OpCode != 0) return verdict::notImp;
  if (m.Questions[0].Class != dnsmessage::ClassINET) return verdict::refused;
  return verdict::answer;
}

// Cuts a query down to what a reply without answers carries: the header, the
// question section and the query's OPT record when it is the only one and of
// version 0. Answer and authority records and every other additional record
// the query carried are dropped.
void keepQuestionAndOPT(dnsmessage::Message& m) {
  m.Answers.clear();
  m.Authorities.clear();
  size_t opts = 0, at = 0;
  for (size_t i = 0; i < m.Additionals.size(); ++i) {
    if (m.Additionals[i].Header.Type == dnsmessage::TypeOPT) {
      ++opts;
      at = i;
    }
  }
  if (opts != 1 || ednsVersion(m.Additionals[at]) != kEDNSVersion) {
    m.Additionals.clear();
    return;
  }
  if (at != 0) std::swap(m.Additionals[0], m.Additionals[at]);
  m.Additionals.resize(1);
}

// The query as an error reply with `code`: see keepQuestionAndOPT.
using Outcome = engine::ResponseWriter::Outcome;

// The response code a reply went out with (BADVERS is 16), or -1 when none
// went out.
int sentRCode(Outcome out, const dnsmessage::Message& m) {
  if (out == Outcome::NotSent) return -1;
  if (out == Outcome::Fallback) return dnsmessage::RCodeServerFailure;
  return static_cast<int>(m.Header.RCode);
}

int refuse(engine::Context& ctx, dnsmessage::Message& m, dnsmessage::RCode code) {
  keepQuestionAndOPT(m);
  m.Header.RCode = code;
  return sentRCode(ctx.Response(m, Error()), m);
}

// The BADVERS reply to an OPT record of a version this server does not speak:
// header RCODE 0 and the upper bits of the extended code in our own OPT record
// (version 0, our payload size, no options).
int refuseVersion(engine::Context& ctx, dnsmessage::Message& m) {
  m.Answers.clear();
  m.Authorities.clear();
  m.Additionals.clear();
  dnsmessage::Resource& opt = m.Additionals.emplace_back();
  (void)opt.Header.SetEDNS0(kEDNSPayload, static_cast<dnsmessage::RCode>(kRCodeBadVersion), false);
  opt.Body = dnsmessage::OPTResource{};
  m.Header.RCode = static_cast<dnsmessage::RCode>(kRCodeBadVersion & 0xF);
  return ctx.Response(m, Error()) == Outcome::NotSent ? -1 : kRCodeBadVersion;
}

// Creates `path` and its missing parents with `mode`; an existing directory
// is fine. Errors read "mkdir <path>: <reason>".
Error mkdirAll(const std::string& path, mode_t mode) {
  auto fail = [&](int e) { return Error::New("mkdir " + path + ": " + sys::ErrnoText(e)); };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : fail(ENOTDIR);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(e);
  }
  return {};
}

log::Level parseLevel(const std::string& text) {
  log::Level level = log::Level::Info;
  if (!log::ParseLevel(text, &level)) {
    std::string quoted;
    log::AppendJSONString(quoted, text);
    log::Error("parse log level failed", {log::Str("error", "unrecognized level: " + quoted)});
    return log::Level::Info;
  }
  return level;
}

}  // namespace

Server::Server(Options opts, std::shared_ptr<server::Handler> handler,
               std::shared_ptr<server::Reporter> reporter)
    : addr_(std::move(opts.Addr)),
      logLevel_(parseLevel(opts.LogLevel)),
      handler_(std::move(handler)),
      reporter_(std::move(reporter)),
      limiter_(opts.RateLimit.ResponsesPerSecond, opts.RateLimit.Slip) {
  listener_.Limiter = &limiter_;
  listener_.UDPCPUs = std::move(opts.UDPCPUs);
  listener_.Counters = &counters_;
  listener_.Progress = &progress_;
  listener_.OnListening = std::move(opts.OnListening);
  listener_.XDPInterface = std::move(opts.XDPInterface);
  listener_.XDPQueues = opts.XDPQueues;
  listener_.XDPStats = &xdpStats_;
}

Server::~Server() {
  Shutdown();
  if (run_.joinable()) run_.join();
}

Error Server::Run() { return engine::Run(stop_.get_token(), addr_, *this, listener_); }

void Server::Shutdown() { stop_.request_stop(); }

bool Server::Stop(std::chrono::milliseconds limit) {
  Shutdown();
  if (!run_.joinable()) return true;
  MutexLock lk(runMu_);
  if (!runCv_.wait_for(runMu_, limit, [this]() REQUIRES(runMu_) { return runEnded_; }))
    return false;
  lk.unlock();
  run_.join();
  return true;
}

Error Server::Start(std::function<void(const Error&)> onRunFailed) {
  static const Error kStarted = Error::New("server already started");
  if (run_.joinable()) return kStarted;
  if (Error err = mkdirAll("./runtime", 0755))
    return Error::Wrap("create runtime dir failed: ", err);
  run_ = std::thread([this, onRunFailed = std::move(onRunFailed)] {
    if (Error err = Run()) {
      log::Error("server run failed", {log::Err(err)});
      if (onRunFailed) onRunFailed(err);
    }
    MutexLock lk(runMu_);
    runEnded_ = true;
    runCv_.notify_all();
  });
  return {};
}

void Server::Serve(engine::Context& ctx) {
  // One message per listener thread, cleared for each request, so a query
  // with one question allocates nothing once the thread has warmed up.
  thread_local dnsmessage::Message m;
  m.Reset();
  int rcode = -1;
  const bool answered = serve(ctx, m, &rcode);
  if (rcode >= 0) {
    const int type = m.Questions.empty() ? monitor::QueryStats::TypeIndex(0)
                                         : monitor::QueryStats::TypeIndex(m.Questions[0].Type);
    using monitor::QueryStats;
    const int transport = ctx.tcp   ? QueryStats::kTCP
                          : ctx.xdp ? QueryStats::kXDP
                                    : QueryStats::kUDP;
    queries_.Record(transport, type, monitor::QueryStats::RCodeIndex(rcode),
                    engine::Clock::now() - ctx.StartMono);
  }
  // Only a reply that went out as answered is logged and reported: a
  // refusal, a server-failure stand-in, a truncated reply or none at all is
  // not what the message holds.
  if (!answered) return;
  if (LogLevel() == log::Level::Debug) accessLog(ctx, m);
  // The reporter copies what its record needs; the thread's message keeps
  // its room for the next request.
  if (reporter_) reporter_->Submit(m, ctx.StartTime);
}

bool Server::serve(engine::Context& ctx, dnsmessage::Message& m, int* rcode) {
  Error err = m.Unpack(ctx.Req);
  // A query's response code never reaches its reply.
  m.Header.RCode = dnsmessage::RCodeSuccess;
  // A datagram cut to the receive buffer is refused whatever its start
  // parsed as.
  if (ctx.Oversize) err = errOversize;
  if (!err && m.Questions.empty()) err = errInvalidRequest;
  if (err) {
    log::Limited(log::Level::Warn, "serve unpack failed", {log::Err(err)});
    *rcode = refuse(ctx, m, dnsmessage::RCodeFormatError);
    return false;
  }
  switch (checkQuery(m)) {
    case verdict::answer:
      break;
    case verdict::formErr:
      *rcode = refuse(ctx, m, dnsmessage::RCodeFormatError);
      return false;
    case verdict::badVers:
      *rcode = refuseVersion(ctx, m);
      return false;
    case verdict::notImp:
      *rcode = refuse(ctx, m, dnsmessage::RCodeNotImplemented);
      return false;
    case verdict::refused:
      *rcode = refuse(ctx, m, dnsmessage::RCodeRefused);
      return false;
  }
  if (ctx.Slip) {
    // Over the rate limit: an empty reply that the writer sends truncated,
    // without the cost of an answer.
    keepQuestionAndOPT(m);
    *rcode = sentRCode(ctx.Response(m, Error()), m);
    return false;
  }
  if (Error herr = handler_->Handle(m)) {
    *rcode = sentRCode(ctx.Response(m, herr), m);
    return false;
  }
  const Outcome out = ctx.Response(m, Error());
  *rcode = sentRCode(out, m);
  return out == Outcome::Sent;
}

void Server::accessLog(const engine::Context& ctx, const dnsmessage::Message& m) const {
  engine::From from = ctx.From();
  std::string questions = "[";
  for (const auto& q : m.Questions) {
    if (questions.size() > 1) questions += ',';
    questions += "{\"Name\":";
    log::AppendJSONString(questions, q.Name.String());
    questions += ",\"Type\":";
    log::AppendJSONString(questions, dnsmessage::String(q.Type));
    questions += '}';
  }
  questions += ']';
  std::string answers;
  if (m.Answers.empty()) {
    answers = "null";
  } else {
    answers = "[";
    for (const auto& a : m.Answers) {
      if (answers.size() > 1) answers += ',';
      answers += "{\"Name\":";
      log::AppendJSONString(answers, a.Header.Name.String());
      answers += ",\"Body\":";
      log::AppendJSONString(answers, dnsmessage::GoString(a.Body));
      answers += '}';
    }
    answers += ']';
  }
  log::Debug("access",
             {log::Str("protocol", from.Protocol), log::Str("addr", from.Addr),
              log::Raw("question", questions), log::Raw("answer", answers),
              log::Str("duration", text::FormatDuration(engine::Clock::now() - ctx.StartMono))});
}

std::shared_ptr<Server> New(lifecycle::Lifecycle& lc, Options opts,
                            std::shared_ptr<server::Handler> handler,
                            std::shared_ptr<server::Reporter> reporter) {
  auto s = std::make_shared<Server>(std::move(opts), std::move(handler), std::move(reporter));
  lc.Append(lifecycle::Hook{
      .OnStart = [s, &lc]() -> Error {
        return s->Start([&lc](const Error& err) { lc.Fail(err); });
      },
      .OnStop = [s]() -> Error {
        if (!s->Stop(kInFlightLimit)) {
          log::Warn("queries in flight not finished at the stop",
                    {log::Str("waited", text::FormatDuration(kInFlightLimit))});
        }
        return {};
      },
  });
  return s;
}

}  // namespace vantor::server
