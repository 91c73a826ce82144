// The inference protocol's body reader: forms of data, members, escapes and
// every refusal, without a server.
#include "serving/inference.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zolt::serving::inference;

// The same 2x3 tensor given flat and as nested rows must give identical row-major data, and the
// nested form also records data_depth 2, one per level of brackets.
TEST(InferBody, FlatAndNestedDataGiveTheSameRowMajorValues) {
  InferRequest flat, nested;
  ASSERT_TRUE(ParseInferRequest(R"({"inputs":[{"name":"input","shape":[2,3],"datatype":"FP64",
      "data":[1,2,3,4.5,-5e-1,0]}]})", flat).ok());
  // This body puts whitespace around every token, orders the members differently and adds an
  // unknown "parameters" member holding a null, so the reader must not depend on member order and
  // must skip members it does not use.
  ASSERT_TRUE(ParseInferRequest(R"( { "inputs" : [ { "data" : [ [1, 2, 3] , [4.5, -5e-1, 0] ],
      "datatype":"FP64", "shape":[2,3], "name":"input", "parameters":{"x":[{"y":null}]} } ] } )", nested).ok());
  const std::vector<double> want = {1, 2, 3, 4.5, -0.5, 0};
  EXPECT_EQ(flat.inputs[0].data, want);
  EXPECT_EQ(nested.inputs[0].data, want);
  EXPECT_EQ(nested.inputs[0].data_depth, 2);
  EXPECT_EQ(nested.inputs[0].shape, (std::vector<int64_t>{2, 3}));
}

TEST(InferBody, IdParametersAndOutputsAreRead) {
  InferRequest r;
  ASSERT_TRUE(ParseInferRequest(R"({"id":"a\"b\\c\u00e9\ud83d\ude00","parameters":{"transformtype":"minmax-log",
      "other":1},"inputs":[{"name":"x","shape":[0],"datatype":"FP32","data":[]}],
      "outputs":[{"name":"class","parameters":{}},{"name":"probability"}]})", r).ok());
  ASSERT_TRUE(r.id.has_value());
  EXPECT_EQ(*r.id, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
  // transformtype comes from the top-level "parameters", and its other member is ignored; output
  // names are kept in order, and an output's own parameters are ignored.
  EXPECT_EQ(r.transformtype, "minmax-log");
  EXPECT_EQ(r.outputs, (std::vector<std::string>{"class", "probability"}));
  EXPECT_TRUE(r.inputs[0].data.empty());
}

// Each body must be refused with code 400, and its message must contain the cause text anywhere,
// so messages may carry more context. The three-dimension shape whose product overflows 64 bits
// must still be reported against its single data element.
TEST(InferBody, RefusalsName400AndTheirCause) {
  struct Case {
    const char* body;
    const char* cause;
  };
  const Case cases[] = {
      {"", "empty"},
      {"  ", "empty"},
      {"[]", "not a JSON object"},
      {"{\"inputs\":[}", "must be an object"},
      {"{\"inputs\":[{}", "not valid JSON"},
      {"{\"inputs\":[{\"name\":\"input\"}] extra", "not valid JSON"},
      {"{}", "has no \"inputs\""},
      {"{\"inputs\":[]}", "\"inputs\" is empty"},
      {"{\"inputs\":{}}", "\"inputs\" must be an array"},
      {"{\"id\":5,\"inputs\":[]}", "\"id\" must be a string"},
      {R"({"inputs":[{"shape":[1],"datatype":"FP64","data":[1]}]})", "has no \"name\""},
      {R"({"inputs":[{"name":"a","datatype":"FP64","data":[1]}]})", "has no \"shape\""},
      {R"({"inputs":[{"name":"a","shape":[1],"data":[1]}]})", "has no \"datatype\""},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"FP64"}]})", "has no \"data\""},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"fp64","data":[1]}]})", "unknown datatype \"fp64\""},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"BYTES","data":["x"]}]})", "datatype BYTES"},
      {R"({"inputs":[{"name":"a","shape":[-1],"datatype":"FP64","data":[1]}]})", "whole numbers of 0 or more"},
      {R"({"inputs":[{"name":"a","shape":[1.5],"datatype":"FP64","data":[1]}]})", "whole numbers of 0 or more"},
      {R"({"inputs":[{"name":"a","shape":[3],"datatype":"FP64","data":[1,2]}]})", "has 2 elements, its shape [3] needs 3"},
      {R"({"inputs":[{"name":"a","shape":[4000000000,4000000000,4000000000],"datatype":"FP64","data":[1]}]})",
       "has 1 elements"},
      {R"({"inputs":[{"name":"a","shape":[2,2],"datatype":"FP64","data":[[1,2,3],[4]]}]})", "nested unevenly"},
      {R"({"inputs":[{"name":"a","shape":[2,2],"datatype":"FP64","data":[[1,2],3,4]}]})", "mixes values and arrays"},
      {R"({"inputs":[{"name":"a","shape":[4,1],"datatype":"FP64","data":[[1,2],[3,4]]}]})", "nested other than"},
      {R"({"inputs":[{"name":"a","shape":[2],"datatype":"FP64","data":[1,Infinity]}]})", "element 1 of input \"a\" is not a finite number"},
      {R"({"inputs":[{"name":"a","shape":[2],"datatype":"FP64","data":[-Infinity,1]}]})", "element 0 of input \"a\" is not a finite number"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"FP64","data":[2e400]}]})", "is not a finite number"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"FP64","data":[null]}]})", "is not a number"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"FP64","data":[01]}]})", "not valid JSON"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"UINT8","data":[256]}]})", "does not fit datatype UINT8"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"INT8","data":[-1.5]}]})", "does not fit datatype INT8"},
      {R"({"inputs":[{"name":"a","shape":[1],"datatype":"FP64","data":[1]}],"outputs":[{}]})", "has no \"name\""},
  };
  // The body is printed on failure, so a broken case shows which input it was.
  for (const Case& c : cases) {
    InferRequest r;
    Status s = ParseInferRequest(c.body, r);
    EXPECT_EQ(s.code, 400) << c.body;
    EXPECT_NE(s.message.find(c.cause), std::string::npos) << c.body << " -> " << s.message;
  }
  // Deep nesting is refused, not followed.
  std::string deep = "{\"inputs\":[{\"name\":\"a\",\"shape\":[1],\"datatype\":\"FP64\",\"parameters\":";
  // Ten thousand open brackets, never closed: only the code is checked, because this text is
  // refused whichever check reaches it first.
  for (int i = 0; i < 10000; ++i) deep += "[";
  InferRequest r;
  EXPECT_EQ(ParseInferRequest(deep, r).code, 400);
}

TEST(InferReply, ErrorAndMetadataTexts) {
  // The message is embedded as a JSON string, so its quotes and newline come out as the
  // two-character escapes \" and \n.
  EXPECT_EQ(ErrorJson("a \"b\"\n"), R"({"error":"a \"b\"\n"})");
  // The version is copied verbatim beside a fixed name and an empty extensions array.
  EXPECT_EQ(ServerMetadataJson("1.2.3"), R"({"name":"zolt","version":"1.2.3","extensions":[]})");
}

}  // namespace
