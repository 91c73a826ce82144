// Request conventions: form parsing, field tables, CORS, command line, route table.
#include "platform/form.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/fileio.h"
#include "service/auth.h"
#include "service/routes.h"
#include "service/startup.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using platform::Field;
using platform::http::Request;
using platform::http::Response;

// Percent-encodes every byte, letters and digits included, as %XX with uppercase hex, so slashes,
// backslashes, spaces and '+' pass through form decoding unchanged. The four-byte buffer holds
// '%', two hex digits and the terminator.
std::string Escape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

// Builds a POST to /training. The query is stored both as the query and in the target, and
// "?query" is appended only when the query is non-empty. An empty type leaves out the Content-Type
// header altogether, so callers can test a request that has none.
Request FormRequest(const std::string& query, const std::string& body,
                    const std::string& type = "application/x-www-form-urlencoded") {
  Request r;
  r.method = "POST";
  r.path = "/training";
  r.query = query;
  r.target = r.path + (query.empty() ? "" : "?" + query);
  r.body = body;
  if (!type.empty()) r.headers.emplace_back("Content-Type", type);
  return r;
}

// Body values override query values for the same key, and within one source the first occurrence
// wins: "a" gets "b1" from the body even though the query lists "q1" first. A '+' decodes to a
// space, so c=%41+b gives "A b", while %2B decodes to a literal '+', so d gives "x+y".
TEST(Form, BodyWinsOverQueryAndFirstValueWins) {
  auto f = platform::ParseForm(FormRequest("a=q1&a=q2&b=q&c=%41+b", "a=b1&a=b2&d=x%2By"));
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.value.Get("a"), "b1");
  EXPECT_EQ(f.value.Get("b"), "q");
  EXPECT_EQ(f.value.Get("c"), "A b");
  EXPECT_EQ(f.value.Get("d"), "x+y");
  EXPECT_FALSE(f.value.Has("zz"));
}

// The query holds forty distinct keys, k0 to k39, each once, followed by repeats. The form must
// end with exactly 40 entries, so repeats neither add entries nor replace earlier values. k7 and
// k39 keep their first query values, and k20 takes the body's first value "b" over both its query
// value and the body's second value.
TEST(Form, ManyKeysKeepTheFirstValueOfEach) {
  std::string query, body;
  for (int i = 0; i < 40; ++i) query += "k" + std::to_string(i) + "=q" + std::to_string(i) + "&";
  query += "k7=later&k39=later";
  body = "k20=b&k20=b2";
  auto f = platform::ParseForm(FormRequest(query, body));
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.value.values.size(), 40u);
  EXPECT_EQ(f.value.Get("k0"), "q0");
  EXPECT_EQ(f.value.Get("k7"), "q7");
  EXPECT_EQ(f.value.Get("k39"), "q39");
  EXPECT_EQ(f.value.Get("k20"), "b");
  EXPECT_FALSE(f.value.Has("k40"));
}

// Content-Type matching ignores letter case and trailing parameters such as charset. Any other
// type, or none at all, leaves the body unread, so the query's "q" is used.
TEST(Form, BodyIsOnlyReadForUrlEncodedForms) {
  for (const char* type : {"application/x-www-form-urlencoded; charset=UTF-8", "Application/X-WWW-Form-Urlencoded"}) {
    auto f = platform::ParseForm(FormRequest("a=q", "a=b", type));
    EXPECT_EQ(f.value.Get("a"), "b") << type;
  }
  for (const char* type : {"application/json", "text/plain", ""}) {
    auto f = platform::ParseForm(FormRequest("a=q", "a=b", type));
    EXPECT_EQ(f.value.Get("a"), "q") << type;
  }
}

// Each case pairs a query and body with the exact error text. A bad escape is quoted with up to
// two characters after the '%', giving "%4" when the text ends early. A ';' separator in the query
// is refused outright.
TEST(Form, MalformedFormsGiveTheErrorText) {
  struct Case {
    const char* query;
    const char* body;
    const char* error;
  } cases[] = {
      {"a=%zz", "", "invalid URL escape \"%zz\""},      {"a=1%4", "", "invalid URL escape \"%4\""},
      {"", "k%g1=2", "invalid URL escape \"%g1\""},     {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"a=%zz", "b=%yy", "invalid URL escape \"%yy\""},  // the body's problem is reported first
  };
  for (const auto& c : cases) {
    auto f = platform::ParseForm(FormRequest(c.query, c.body));
    ASSERT_TRUE(f.err) << c.query << " " << c.body;
    EXPECT_EQ(f.err.text(), c.error);
  }
  // The reply of a malformed form: 400, the error text, no CORS headers.
  Response res;
  std::string s;
  // A form that fails to decode makes ParseRequest return false, with status 400 and the error
  // text as the body. CORS headers stay unset here, unlike the bad-integer path in the next test.
  EXPECT_FALSE(platform::ParseRequest(FormRequest("a=%zz", ""), res, {{"a", &s}}));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "invalid URL escape \"%zz\"");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "");
}

// The field table maps keys to typed destinations (std::string, int and long long). A destination
// is written only when its key is present with a non-empty value. %5C decodes to a backslash, and
// both "-3" and "+12" parse with their sign. Passing &form also hands the decoded form back to the
// caller.
TEST(Fields, TextAndIntegerFieldsWithDefaults) {
  std::string file = "keep", depvar = "default";
  int runs = 25, classify = 7;
  long long topic = -999;
  Response res;
  platform::Form form;
  ASSERT_TRUE(platform::ParseRequest(
      FormRequest("csvfile=C:%5Cdata%5Ciris.csv&modelruns=-3&classify=&topicid=%2B12", ""), res,
      {{"csvfile", &file}, {"depvar", &depvar}, {"modelruns", &runs}, {"classify", &classify}, {"topicid", &topic}},
      &form));
  EXPECT_EQ(file, "C:\\data\\iris.csv");
  EXPECT_EQ(depvar, "default");  // absent keeps the default
  EXPECT_EQ(runs, -3);
  EXPECT_EQ(classify, 7);  // empty keeps the default
  EXPECT_EQ(topic, 12);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(form.Get("csvfile"), "C:\\data\\iris.csv");
}

// A value that is not a whole integer within int's range fails the request with 400 and the quoted
// message. " 3" fails on its leading space, "+" has no digits, and 99999999999 exceeds int's
// range. Fields are filled in table order and filling stops at the failure. This path does set
// CORS, unlike a form-decoding error.
TEST(Fields, BadIntegerStopsWith400QuotingTheValue) {
  struct Case {
    const char* value;
    const char* body;
  } cases[] = {
      {"abc", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"1.5", "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {" 3", "strconv.Atoi: parsing \" 3\": invalid syntax"},
      {"+", "strconv.Atoi: parsing \"+\": invalid syntax"},
      {"99999999999", "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    int runs = 25, deploy = 0;
    std::string after = "untouched";
    Response res;
    // Escape keeps the space in " 3" and the lone '+' from being read as form syntax.
    std::string q = "modelruns=" + Escape(c.value) + "&deploy=2&credsfile=x";
    EXPECT_FALSE(platform::ParseRequest(FormRequest(q, ""), res,
                                     {{"modelruns", &runs}, {"deploy", &deploy}, {"credsfile", &after}}));
    EXPECT_EQ(res.status, 400) << c.value;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(deploy, 0);  // fields after the failing one are not filled
    EXPECT_EQ(after, "untouched");
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  }
}

// With data roots set, every form key that names a file or folder is checked
// before a handler sees it: ".." and symbolic links are resolved first.
TEST(Fields, PathsOutsideTheDataRootsAre400) {
  // The tree has data/in inside the single root, elsewhere outside it, and data/link-out, a
  // symbolic link from inside the root to elsewhere. That link lets a path look inside the root by
  // its text yet resolve outside.
  const std::string dir = zolttest::MakeTempDir("roots-");
  std::filesystem::create_directories(dir + "/data/in");
  std::filesystem::create_directories(dir + "/elsewhere");
  std::filesystem::create_directory_symlink(dir + "/elsewhere", dir + "/data/link-out");
  // The roots stay set until cleared below. The test must empty them before it ends so later tests
  // see no roots.
  platform::SetDataRoots({dir + "/data"});
  struct Case {
    std::string key, value;
    bool refused;
  };
  // A path under the root passes even if its folder does not exist yet. A ".." that climbs out is
  // refused, and so is the link. A backslash path outside the root is refused, and the root itself
  // is allowed. "datax" only shares the root's text as a prefix, so it is refused. depvar is not a
  // path key, so any value passes.
  const Case cases[] = {
      {"csvfile", dir + "/data/in/a.csv", false},
      {"csvfile", dir + "/data/new-folder/a.csv", false},  // need not exist yet
      {"csvfile", dir + "/data/../elsewhere/a.csv", true},
      {"csvfile", dir + "/data/link-out/a.csv", true},
      {"credsfile", "/etc/passwd", true},
      {"tarskconfigfile", dir + "/data/in/../../data/in/tarsk.env", false},
      {"fullpathtomodels", dir + "/elsewhere", true},
      {"trainingdatafilepathonly", dir + "\\elsewhere", true},
      {"fullpathtotestdata", "/dev/zero", true},
      {"fullpathtopeergroupdata", dir + "/data", false},
      {"maintrainingfile", dir + "/datax/a.json", true},  // a name that only begins like a root
      {"depvar", "/etc/passwd", false},                 // not a path
  };
  for (const Case& c : cases) {
    std::string value = "unset";
    Response res;
    // A refusal happens before the destination is written, so value stays "unset". The 400 body
    // quotes the value as sent, not its resolved form.
    const bool ok = platform::ParseRequest(FormRequest(c.key + "=" + Escape(c.value), ""), res, {{c.key, &value}});
    EXPECT_EQ(ok, !c.refused) << c.key << "=" << c.value;
    if (c.refused) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, c.value + " is outside the folders this service may use (setting ZOLT_DATA_ROOTS)");
      EXPECT_EQ(value, "unset");
    }
  }
  platform::SetDataRoots({});
  std::string value;
  Response res;
  EXPECT_TRUE(platform::ParseRequest(FormRequest("credsfile=%2Fetc%2Fpasswd", ""), res, {{"credsfile", &value}}))
      << "no roots: any path, as before";
  zolttest::RemoveTree(dir);
}

// With a token set, every path but the probes needs it; it is compared whole.
TEST(Authentication, BearerTokenOnEveryPathButTheProbes) {
  // The token must match exactly, so both a longer value and a one-character-shorter value fail.
  // The "Bearer" scheme name is matched without regard to case, and any other scheme is refused.
  // An unknown path gives 404 with the token but 401 without it, so the token check comes before
  // routing. Each 401 carries WWW-Authenticate: Bearer.
  service::SetApiToken("s3cret-token");
  service::Endpoints store;
  struct Case {
    std::string path, authorization;
    int status;
  };
  const Case cases[] = {
      {"/areyoubusy", "", 401},
      {"/areyoubusy", "Bearer wrong", 401},
      {"/areyoubusy", "Bearer s3cret-token-and-more", 401},
      {"/areyoubusy", "Bearer s3cret-toke", 401},
      {"/areyoubusy", "bearer s3cret-token", 200},  // the scheme name ignores case
      {"/areyoubusy", "Basic s3cret-token", 401},
      {"/areyoubusy", "Bearer s3cret-token", 200},
      {"/nothing", "Bearer s3cret-token", 404},
      {"/nothing", "", 401},
      {"/v2/health/live", "", 200},  // probes pass without a token
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    if (!c.authorization.empty()) req.headers.emplace_back("Authorization", c.authorization);
    Response res;
    service::Dispatch(store, req, res);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(res.Header("WWW-Authenticate"), "Bearer");
    }
  }
  // An empty token lifts the check. This request sets no method and still gets 200.
  service::SetApiToken("");
  Request open;
  open.path = "/areyoubusy";
  Response res;
  service::Dispatch(store, open, res);
  EXPECT_EQ(res.status, 200) << "no token: open, as before";
  // Equal strings compare true. Strings of different lengths, including empty against non-empty,
  // compare false.
  EXPECT_TRUE(service::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(service::ConstantTimeEqual("", "abc"));
  EXPECT_FALSE(service::ConstantTimeEqual("abcd", "abc"));
}

// RequestDump hides the values of Authorization, cookie and Proxy-Authorization, matching "cookie"
// in lowercase too. It keeps the header name as sent and writes Name:[[redacted]], while other
// headers appear as Name:[value]. The absence of "Bearer" confirms that Proxy-Authorization's
// value is hidden too.
TEST(RequestDump, CredentialHeadersAreRedacted) {
  Request r = FormRequest("a=1", "");
  r.headers.emplace_back("Authorization", "Basic c2VjcmV0");
  r.headers.emplace_back("cookie", "session=abc");
  r.headers.emplace_back("Proxy-Authorization", "Bearer t");
  r.headers.emplace_back("X-Trace", "visible");
  const std::string dump = platform::RequestDump(r);
  for (const char* secret : {"c2VjcmV0", "session=abc", "Bearer"})
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_NE(dump.find("Authorization:[[redacted]]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cookie:[[redacted]]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Trace:[visible]"), std::string::npos) << dump;
}

// setCors sets four headers and replaces any earlier value with the same name regardless of letter
// case. The lowercase origin set first is overwritten, so the count stays at four, not five.
TEST(Cors, FourHeadersReplaceEarlierValues) {
  Response res;
  res.SetHeader("access-control-allow-origin", "example");
  platform::setCors(res);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS,POST,PUT");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"),
            "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, X-Requested-With, Content-Type, "
            "Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(res.headers.size(), 4u);
}

// With no arguments, host stays empty and port is 8000. "help" sets help. A host alone is ignored,
// leaving the defaults. A host and port set both, and a non-numeric port gives 0. A third argument
// sets secure to its integer value, or 0 if it is not a number. Four or more arguments are ignored
// and the defaults result.
TEST(CommandLine, PositionalRules) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string host;
    int port;
    int secure;
  } cases[] = {
      {{}, false, "", 8000, 0},
      {{"help"}, true, "", 8000, 0},
      {{"myhost"}, false, "", 8000, 0},
      {{"myhost", "9000"}, false, "myhost", 9000, 0},
      {{"myhost", "abc"}, false, "myhost", 0, 0},
      {{"myhost", "9443", "1"}, false, "myhost", 9443, 1},
      {{"myhost", "9000", "2"}, false, "myhost", 9000, 2},
      {{"myhost", "9000", "x"}, false, "myhost", 9000, 0},
      {{"a", "1", "1", "extra"}, false, "", 8000, 0},
  };
  for (const auto& c : cases) {
    auto cl = service::ParseCommandLine(c.args);
    EXPECT_EQ(cl.help, c.help);
    EXPECT_EQ(cl.host, c.host);
    EXPECT_EQ(cl.port, c.port);
    EXPECT_EQ(cl.secure, c.secure);
  }
}

// Without options, addr is ":" followed by the given port, and the certificate and key take their
// default file names. Options may be written -name=value or --name value. Parsing stops at the
// first non-option argument ("1"), so "-certfile=late" after it is ignored. An unknown option
// yields an error naming it.
TEST(CommandLine, SecureOptionsStopAtTheFirstNonOption) {
  auto d = service::ParseSecureOptions({"myhost", "9443", "1"}, 9443);
  EXPECT_EQ(d.addr, ":9443");
  EXPECT_EQ(d.certfile, "client.cer.pem");
  EXPECT_EQ(d.keyfile, "client.key.pem");
  auto o = service::ParseSecureOptions({"-addr=127.0.0.1:1", "--keyfile", "k.pem", "1", "-certfile=late"}, 0);
  EXPECT_EQ(o.addr, "127.0.0.1:1");
  EXPECT_EQ(o.keyfile, "k.pem");
  EXPECT_EQ(o.certfile, "client.cer.pem");
  EXPECT_TRUE(o.error.empty());
  EXPECT_EQ(service::ParseSecureOptions({"-bogus=1", "2", "1"}, 0).error, "flag provided but not defined: -bogus");
}

// RouteTable lists the ten named endpoints first, in a fixed order. FindRoute matches /jobs and
// /jobs/training exactly, and matches anything under /jobs/, including deeper paths such as
// /cancel, to the job handler by prefix. Subscriptions follow the same exact-list and prefix-item
// split. RunsLong reports /jobs/training as not long-running.
TEST(Routes, TenPathsInOrderAndExactMatching) {
  const char* want[] = {"/areyoubusy",
                        "/training",
                        "/plexapredict",
                        "/algoinfo",
                        "/movetodeploy",
                        "/getalgokeys",
                        "/tarsktraining",
                        "/zoltoptimize",
                        "/tarskanomalytrainzolt",
                        "/tarskanomalypredictzolt"};
  const auto& table = service::RouteTable();
  // The ten endpoints come first, in registration order; later rows serve added endpoints.
  ASSERT_GE(table.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i].path, want[i]);
  // The job endpoints: /jobs/training and /jobs exactly, /jobs/<id> by prefix.
  EXPECT_EQ(service::FindRoute("/jobs/training")->handler, &service::Endpoints::trainingjob);
  EXPECT_EQ(service::FindRoute("/jobs")->handler, &service::Endpoints::joblist);
  EXPECT_EQ(service::FindRoute("/jobs/0123abcd")->handler, &service::Endpoints::job);
  EXPECT_EQ(service::FindRoute("/jobs/0123abcd/cancel")->handler, &service::Endpoints::job);
  EXPECT_FALSE(service::RunsLong("/jobs/training"));
  // Subscriptions: the list exactly, one subscription by prefix.
  EXPECT_EQ(service::FindRoute("/anomaly/subscriptions")->handler, &service::Endpoints::anomalysubscriptions);
  EXPECT_EQ(service::FindRoute("/anomaly/subscriptions/sub-1")->handler, &service::Endpoints::anomalysubscription);

  // A fresh Endpoints starts with counters "i" and "j" at zero. Dispatch matches paths exactly, so
  // a trailing slash, an unknown path or an empty path each give 404 with the plain body.
  service::Endpoints store;
  EXPECT_EQ(store.counters, (std::map<std::string, int>{{"i", 0}, {"j", 0}}));
  for (const char* path : {"/areyoubusy/", "/nothing", ""}) {
    Request req;
    req.path = path;
    Response res;
    service::Dispatch(store, req, res);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found");
  }
  Request busy;
  busy.path = "/areyoubusy";
  Response res;
  service::Dispatch(store, busy, res);
  EXPECT_EQ(res.status, 200);
  // rfind with position 0 succeeds only when the body starts with "zolt,".
  EXPECT_EQ(res.body.rfind("zolt,", 0), 0u);
}

}  // namespace
