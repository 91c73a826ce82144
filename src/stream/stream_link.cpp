/*
 * Builds the form table of a stream request record: the seven shared link fields first, then the
 * record's own fields in the order given.
 */
#include "stream/stream_link.h"

#include <utility>

namespace zolt::stream {

using platform::Field;

std::vector<Field> StreamLinkFields(StreamLink& link, std::vector<Field> own) {
  std::vector<Field> fields = {{"consumefrom", &link.consumefrom}, {"produceto", &link.produceto},
                               {"consumerid", &link.consumerid},   {"producerid", &link.producerid},
                               {"brokerhost", &link.brokerhost},   {"brokerport", &link.brokerport},
                               {"companyname", &link.companyname}};
  // Moving the caller's entries avoids copying them, and keeps the shared keys ahead of the
  // record's own.
  fields.insert(fields.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return fields;
}

}  // namespace zolt::stream
