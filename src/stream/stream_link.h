#pragma once
// The part every stream request record begins with: the topics it reads and
// writes, the client ids, the broker and the company. Each record adds its own
// fields after these, so its form table keeps the same key order.
#include <string>
#include <vector>

#include "platform/form.h"

namespace zolt::stream {

using platform::Field;

struct StreamLink {
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  std::string brokerhost;
  long long brokerport = 0;
  std::string companyname;
};

// The form table of the shared fields followed by `own`.
std::vector<Field> StreamLinkFields(StreamLink& link, std::vector<Field> own);

}  // namespace zolt::stream
