#include "service/startup.h"
#include "service/health.h"
#include "service/metrics.h"

#include "training/keyed_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "service/auth.h"
#include "service/jobs.h"
#include "service/routes.h"
#include "stream/anomaly_messages.h"
#include "stream/partition_reads.h"
#include "stream/subscriptions.h"
#include "training/keyed_run.h"
#include "stream/kafka/log_sender.h"
#include "store/settings.h"
#include "store/logfile.h"
#include "platform/consolelog.h"
#include "platform/requestlog.h"
#include "platform/fileio.h"
#include "platform/filewatch.h"
#include "platform/http.h"
#include "platform/numfmt.h"

#ifndef ZOLT_VERSION
#define ZOLT_VERSION "1.0.0"
#endif

namespace zolt::service {

// The request log (see platform::RequestTag): the lines of one request behind
// its X-Request-Id; the file starts afresh past this size, keeping one older.
constexpr const char* kRequestLog = "zoltlogs/requests.txt";
constexpr size_t kRequestLogBytes = 16 << 20;

using training::FinishInterruptedTrainings;
namespace {

using platform::Level;
using platform::Stamp;

std::mutex g_args_mu;
std::vector<std::string> g_args;

const std::string kStars(102, '*');

// Go-style integer reading of command-line numbers: anything else is 0.
int ToInt(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || errno == ERANGE || s[0] == ' ' || s[0] == '\t') return 0;
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int>(v);
}

void WriteStderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* const kSecureUsage =
    "Usage of zolt (secure mode, before the positional arguments):\n"
    "  -addr string\n    \tHTTPS network address (default \":PORT\")\n"
    "  -certfile string\n    \tcertificate PEM file (default \"client.cer.pem\")\n"
    "  -keyfile string\n    \tkey PEM file (default \"client.key.pem\")\n";

// The standard error logger: "yyyy/mm/dd hh:mm:ss " before the text, one write.
void StdLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

// "Dec 14 2026" (the compiler's form, day padded with a blank) -> "Dec 14, 2026".
std::string CompileDate() {
  std::string d = __DATE__;
  std::string month = d.substr(0, 3);
  std::string day = d.substr(4, 2);
  if (!day.empty() && day[0] == ' ') day.erase(0, 1);
  std::string year = d.substr(7);
  return month + " " + day + ", " + year;
}

std::string Banner(const std::string& os, const std::string& host, int port) {
  std::string b;
  b += "\n\n";
  b += kStars + "\n";
  b += "ZOLT is an Auto Machine Learning Technology For Data Streams INTEGRATED WITH TARSK AND KAFKA\n";
  b += "\n";
  b += "The latest version is published with the project's releases (see README.md).\n";
  b += std::string("Product Version: ") + ZOLT_VERSION + "\n";
  b += "Date Compiled: " + CompileDate() + "\n";
  b += "\n";
  b += "Plexapredictions For Edge (ZOLT) Devices\n";
  b += "Made by the ZOLT project maintainers.\n";
  b += "Contact: the project's issue tracker. Documentation: README.md and ARCHITECTURE.md.\n";
  b += "\n";
  b += "-->ZOLT is running on " + os + " (amd64) and Listening on " + host + " port " + std::to_string(port) + "\n";
  b += kStars + "\n";
  return b;
}

void PrintHelp() {
  std::string h;
  h += "*********  Welcome to Plexaprediction for the Edge (ZOLT) Help Screen *************\n";
  h += R"(
ZOLT is a standalone machine-learning service: it trains models and predicts with
them on the machine it runs on, without a training server and without an
Internet connection. It is meant for edge machines running Windows or Linux on
x86-64 (amd64) and ARM64 processors.

Command line:
  zolt [host] [port] [secure]
    host    address to listen on; empty or "localhost" finds a free port and
            writes "address,port" to zolt.txt
    port    port to listen on (default 8000)
    secure  1 serves HTTPS (TLS 1.3) with the options
            -addr=HOST:PORT  -certfile=client.cer.pem  -keyfile=client.key.pem
  zolt help      shows this screen

Training:  /training
  csvfile            path of the CSV training file on this machine
  depvar             name of the dependent variable's column
  modelruns          number of model runs per learner family (default 25)
  classify           1 classification (logistic regression), 0 regression
  deploy             0 keep in ./models; 1 also copy to ./models/deploy;
                     2 send to the remote deploy folder by SFTP;
                     3 send to the remote models folder by SFTP
  credsfile          SFTP credentials file (deploy 2 and 3)
  zoltremoterootpath root folder of ZOLT on the remote machine
  modelruns          at most MAXMODELRUNS (zolt.env, default 1000); the CSV file
                     must be a regular file of at most MAXCSVBYTES (default 256 MiB)
  modelsearchtuner   0-100 (default 80): values near 0 search many models of
                     lower quality, values near 100 fewer models of higher quality

  Credentials file: one "name:value" line per item (a value cannot hold a
  colon), for example
    FTPHost:192.168.1.30
    FTPPort:22
    FTPUser:zolt
    FTPPass:secret

Prediction:  /plexapredict
  algokey    algorithm key of the model (CSV base name + "_json")
  inputdata  comma-separated input values in the order of the model's Fieldnames
  usedeploy  1 uses the model in the deploy folder

Model information:  /algoinfo?algokey=KEY
Deployment:  /movetodeploy
  algokey, mode (1 local deploy folder, 2 remote deploy folder, 3 remote models
  folder), credsfile, zoltremoterootfolder; replies with a success text
All algorithm keys:  /getalgokeys?algokey=all

Optimiser:  /zoltoptimize
  algokey        algorithm key of the model
  ismin          1 minimise, 0 maximise the prediction
  constraints    NAME:MIN:MAX items separated by commas, or "Best"
  stretchbounds  widening factor of the bounds
  a1constype     1 min/max bounds, 2 min-std/max+std, 3 stretched bounds
  epsilon        search precision
)";
  platform::PrintRaw(h);
}

}  // namespace

std::vector<std::string> ProgramArgs() {
  std::lock_guard<std::mutex> g(g_args_mu);
  return g_args;
}

void SetProgramArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> g(g_args_mu);
  g_args = std::move(args);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() == 1 && args[0] == "help") {
    cl.help = true;
  } else if (args.size() == 2 || args.size() == 3) {
    cl.host = args[0];
    cl.port = ToInt(args[1]);
    if (args.size() == 3) cl.secure = ToInt(args[2]);
  }
  return cl;
}

SecureOptions ParseSecureOptions(const std::vector<std::string>& args, int port) {
  SecureOptions o;
  o.addr = ":" + std::to_string(port);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* dest = name == "addr"       ? &o.addr
                        : name == "certfile" ? &o.certfile
                        : name == "keyfile"  ? &o.keyfile
                                             : nullptr;
    if (!dest) {
      o.error = "flag provided but not defined: -" + name;
      return o;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        o.error = "flag needs an argument: -" + name;
        return o;
      }
      value = args[++i];
    }
    *dest = value;
  }
  return o;
}

HostPort GetFreePort() {
  HostPort hp;
  // A free port: bind an ephemeral port on the loopback interface and release it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    platform::Log(Level::Error, Stamp::Long, "GetFreePort Cannot get free port");
  } else {
    hp.port = ntohs(sa.sin_port);
  }
  if (fd >= 0) ::close(fd);

  // The machine's addresses by its host name; the last IPv4 one wins.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) == 0) {
      for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
          auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
          ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
          hp.host = text;
        } else if (a->ai_family == AF_INET6) {
          auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
          if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
            hp.host = text;
          }
        }
      }
      ::freeaddrinfo(list);
    }
  }

  // Replaced whole, so a reader never sees it empty or half-written; the address
  // file is meant for every local user, whatever the umask.
  if (platform::ReplaceFile("zolt.txt", hp.host + "," + std::to_string(hp.port), 0666, platform::ModeRule::kExact))
    platform::Log(Level::Error, Stamp::Long, "GetFreePort Cannot create zolt.txt");
  return hp;
}

namespace {

// ZOLT_DATA_ROOTS (or DATAROOTS in zolt.env): folders separated by commas
// or colons; none set leaves requests free to name any path.
std::vector<std::string> DataRootsSetting() {
  const std::string text = store::QuietSetting("ZOLT_DATA_ROOTS", "DATAROOTS", "zolt.env", "");
  std::vector<std::string> roots;
  size_t start = 0;
  for (size_t end; start <= text.size(); start = end + 1) {
    end = text.find_first_of(",:", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) roots.push_back(text.substr(start, end - start));
  }
  return roots;
}

// The bounds on what one request may make the service read: every file a
// request names is read by kind with its own size limit, and a topic read
// takes at most so many partitions.
void ApplyInputBounds(const store::Settings& g) {
  using platform::FileKind;
  auto count = [](const char* env, const char* key, long long fallback) {
    return store::QuietCountSetting(env, key, "zolt.env", fallback);
  };
  platform::SetReadLimit(FileKind::kData, static_cast<size_t>(g.MaxCsvBytes));
  platform::SetReadLimit(FileKind::kSettings, static_cast<size_t>(count(
      "ZOLT_MAX_SETTINGS_BYTES", "MAXSETTINGSBYTES", static_cast<long long>(platform::ReadLimit(FileKind::kSettings)))));
  platform::SetReadLimit(FileKind::kCredentials,
                         static_cast<size_t>(count("ZOLT_MAX_CREDENTIALS_BYTES", "MAXCREDENTIALSBYTES",
                                                   static_cast<long long>(platform::ReadLimit(FileKind::kCredentials)))));
  platform::SetReadDeadline(std::chrono::seconds(count("ZOLT_READ_TIMEOUT", "READTIMEOUT", 60)));
  const long long partitions = count("ZOLT_MAX_PARTITIONS", "MAXPARTITIONS", stream::MaxPartitions());
  stream::SetMaxPartitions(static_cast<int>(std::min<long long>(partitions, 1 << 20)));
  platform::SetDataRoots(DataRootsSetting());
  stream::anomalies::SetMaxScoringPairs(
      count("ZOLT_MAX_SCORING_PAIRS", "MAXSCORINGPAIRS", stream::anomalies::MaxScoringPairs()));
  // What continuous scoring may hold: values per numeric reference, distinct
  // words per text reference, keys with references on this instance.
  stream::subscriptions::Limits limits;
  limits.reference.values = static_cast<size_t>(
      count("ZOLT_SUBSCRIPTION_VALUES", "SUBSCRIPTIONVALUES", static_cast<long long>(limits.reference.values)));
  limits.reference.words = static_cast<size_t>(
      count("ZOLT_SUBSCRIPTION_WORDS", "SUBSCRIPTIONWORDS", static_cast<long long>(limits.reference.words)));
  limits.keys = static_cast<size_t>(count("ZOLT_SUBSCRIPTION_KEYS", "SUBSCRIPTIONKEYS", static_cast<long long>(limits.keys)));
  stream::subscriptions::SetLimits(limits);
  // What one request may print, and how large the log file grows before it
  // is moved aside.
  platform::SetConsoleRequestLimit(static_cast<size_t>(
      count("ZOLT_CONSOLE_REQUEST_BYTES", "CONSOLEREQUESTBYTES", static_cast<long long>(platform::ConsoleRequestLimit()))));
  store::SetLogRotation(count("ZOLT_LOG_MAX_BYTES", "LOGMAXBYTES", 10LL << 20),
                        static_cast<int>(std::min<long long>(count("ZOLT_LOG_KEEP", "LOGKEEP", 3), 100)));
}

// The bearer token callers must send: ZOLT_API_TOKEN (or APITOKEN in
// zolt.env), else the first line of the file ZOLT_API_TOKEN_FILE names. False
// (with the reason on standard error) when a named token file cannot be read:
// a service meant to be closed must not start open.
bool SetUpAuthentication() {
  std::string token = store::QuietSetting("ZOLT_API_TOKEN", "APITOKEN", "zolt.env", "");
  const std::string file = store::QuietSetting("ZOLT_API_TOKEN_FILE", "APITOKENFILE", "zolt.env", "");
  if (token.empty() && !file.empty()) {
    auto text = platform::ReadCallerFile(file, platform::FileKind::kCredentials);
    if (text.err) {
      StdLog("API token file: " + text.err.text());
      return false;
    }
    token = text.value.substr(0, text.value.find_first_of("\r\n"));
    if (token.empty()) {
      StdLog("API token file: " + file + " holds no token");
      return false;
    }
  }
  SetApiToken(token);
  if (!token.empty())
    platform::Log(Level::Info, Stamp::Long, "Requests need an Authorization: Bearer token (setting ZOLT_API_TOKEN)");
  return true;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// Anyone who reaches an open port may train, overwrite models and make the
// service connect anywhere: say so once when nothing limits callers.
void WarnWhenOpen(const platform::http::ServerConfig& cfg) {
  if (IsLoopback(cfg.host) || AuthenticationRequired() || !cfg.client_ca_file.empty() ||
      !platform::DataRoots().empty())
    return;
  platform::Log(Level::Warn, Stamp::Long,
                "ZOLT listens beyond loopback on " + (cfg.host.empty() ? std::string("all interfaces") : cfg.host) +
                    " with neither an API token (ZOLT_API_TOKEN) nor data roots (ZOLT_DATA_ROOTS): any caller "
                    "reaching the port can read and write files anywhere this service may");
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  SetProgramArgs(all);
  std::vector<std::string> args(all.size() > 1 ? all.begin() + 1 : all.end(), all.end());
  // A caller that hangs up mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (::mkdir("zoltlogs", 0755) != 0)
    platform::Log(Level::Warn, Stamp::Long, "main - mkdir zoltlogs: " + platform::ErrnoText(errno));
  store::Writezoltlogs("Starting ZOLT");
  store::Writezoltlogs("ZOLT successfully started");

  CommandLine cl = ParseCommandLine(args);
  if (cl.help) {
    PrintHelp();
    platform::FlushConsole();
    return 255;  // exit status -1
  }

  static Endpoints store;  // handlers run on server threads for the life of the process

  store::Settings g = *store::CurrentSettings();
  g.MAINOS = "Windows";
  g.HttpClientTimeoutSeconds = 120;
  g.KUBERNETES = store::EnvFileValue("KUBERNETES", "zolt.env");
  const std::string tarskdebug = store::EnvFileValue("TARSKDEBUG", "zolt.env");
  g.COMPRESSIONTYPE = store::EnvFileValue("COMPRESSIONTYPE", "zolt.env");
  // Debug lines grow with the data (a large message printed them by the
  // gigabyte): they are on only when TARSKDEBUG asks for them.
  platform::SetDebugLines(!tarskdebug.empty() && tarskdebug != "0" && tarskdebug != "ERROR");
  g.ModelPassphrase = store::QuietSetting("ZOLT_MODEL_PASSPHRASE", "MODELPASSPHRASE", "zolt.env", "Tqf3957#@");
  g.MaxModelruns = store::QuietCountSetting("ZOLT_MAX_MODELRUNS", "MAXMODELRUNS", "zolt.env", g.MaxModelruns);
  g.JobRunners = store::QuietCountSetting("ZOLT_JOB_RUNNERS", "JOBRUNNERS", "zolt.env",
                                          std::max(1u, std::thread::hardware_concurrency()));
  g.JobQueue = store::QuietCountSetting("ZOLT_JOB_QUEUE", "JOBQUEUE", "zolt.env", g.JobQueue);
  g.CancelOnDisconnect = store::QuietSetting("ZOLT_CANCEL_ON_DISCONNECT", "CANCELONDISCONNECT", "zolt.env", "") == "1";
  g.MaxCsvBytes = store::QuietCountSetting("ZOLT_MAX_CSV_BYTES", "MAXCSVBYTES", "zolt.env", g.MaxCsvBytes);
  ApplyInputBounds(g);

  std::string host = cl.host;
  int port = cl.port;
  if (g.KUBERNETES == "1" && host.empty()) {
    HostPort hp = GetFreePort();
    host = hp.host;
    port = hp.port;
  } else if (host.empty()) {
    host = "localhost";
  }
  if (host.empty() || host == "localhost") {
    HostPort hp = GetFreePort();
    host = hp.host;
    port = hp.port;
  }
  g.MAINHOST = host;
  g.MAINPORT = port;

  StdLog(Banner(g.MAINOS, host, port));

  platform::http::ServerConfig cfg;
  // The settings reach the handlers only as one snapshot, published once below.
  cfg.limits = ReadHttpLimits("zolt.env");
  cfg.runs_long = RunsLong;
  // The requests of one turn share one look at the model folders' changes and
  // one console write, made before any of their replies.
  cfg.before_handlers = platform::filewatch::BeginSharedLook;
  cfg.after_handlers = platform::filewatch::EndSharedLook;
  cfg.before_reply = platform::FlushConsole;
  // Inference batches may be larger than forms (limits.max_batch_body).
  cfg.batch_body = [](std::string_view path) { return path.starts_with("/v2/models/"); };
  cfg.observe = ObserveReply;
  // SIGTERM: readiness probes answer "not ready" while the requests in flight finish.
  cfg.on_drain = [seconds = cfg.limits.drain_timeout_s] {
    MarkStopping();
    platform::Log(Level::Info, Stamp::Long,
                  "main - SIGTERM: not ready; finishing the requests in flight (at most " +
                      platform::Shortest(seconds) + " s)");
  };
  InstallMetrics(cfg.limits.long_workers);
  if (cl.secure == 1) {
    SecureOptions o = ParseSecureOptions(args, port);
    if (!o.error.empty()) {
      WriteStderr(o.error + "\n" + kSecureUsage);
      return 2;
    }
    g.ZOLTHOST = o.addr;
    g.ZOLTPORT = port;
    size_t colon = o.addr.rfind(':');
    if (colon == std::string::npos) {
      StdLog("listen tcp: address " + o.addr + ": missing port in address");
      return 1;
    }
    cfg.host = o.addr.substr(0, colon);
    if (cfg.host.size() >= 2 && cfg.host.front() == '[' && cfg.host.back() == ']')
      cfg.host = cfg.host.substr(1, cfg.host.size() - 2);
    std::string port_text = o.addr.substr(colon + 1);
    cfg.port = port_text.empty() ? 0 : ToInt(port_text);
    if (!port_text.empty() && cfg.port == 0 && port_text != "0") {
      StdLog("listen tcp: lookup port " + port_text + ": unknown port");
      return 1;
    }
    cfg.tls = true;
    cfg.cert_file = o.certfile;
    cfg.key_file = o.keyfile;
    cfg.read_timeout_s = 600;
    cfg.limits.write_timeout_s = std::min(cfg.limits.write_timeout_s, 600.0);
    cfg.client_ca_file = store::QuietSetting("ZOLT_TLS_CLIENT_CA", "TLSCLIENTCA", "zolt.env", "");
    platform::Log(Level::Info, Stamp::Long, "HTTPS secure connection will be used.  Use HTTPS to connect to ZOLT.");
  } else {
    g.ZOLTHOST = host;
    g.ZOLTPORT = port;
    cfg.host = host;
    cfg.port = port;
  }

  if (!SetUpAuthentication()) return 2;
  WarnWhenOpen(cfg);
  if (g.CancelOnDisconnect)
    platform::Log(Level::Info, Stamp::Long,
                  "Synchronous trainings whose client closes the connection are cancelled (setting "
                  "ZOLT_CANCEL_ON_DISCONNECT)");
  store::UpdateSettings([&](store::Settings& s) { s = g; });
  FinishInterruptedTrainings("./models");
  StartTrainingJobs();  // after the leftovers: jobs a dead process left are marked interrupted
  stream::kafka::InstallLogTopicSender();  // service log lines of the drivers reach the log topic
  stream::subscriptions::Subscriptions().Resume();  // the stored subscriptions score again
  // Console lines printed while a request is served are also written behind its
  // id to the request log; standard output keeps its lines unchanged.
  platform::SetRequestLog(kRequestLog, kRequestLogBytes);
  MarkStarted();
  platform::Error err = platform::http::Serve(cfg, [](const Request& req, Response& res) {
    platform::RequestTag tag(req.id);
    Dispatch(store, req, res);
  });
  if (!err) {
    platform::Log(Level::Info, Stamp::Long, "main - stopped after SIGTERM");
    platform::FlushConsole();
    // Training jobs and stream consumers may still be running on their own
    // threads: end here without destroying what they use (a job left behind
    // is marked interrupted at the next start, as after a kill).
    std::_Exit(0);
  }
  StdLog(err.text());
  platform::FlushConsole();
  return 1;
}

}  // namespace zolt::service
