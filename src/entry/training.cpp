/*
 * Turns the two training runs, Runallxp and the logistic Runall, into one TrainingOutcome. Each
 * run logs its error and returns it on failure. On success it moves the run's json, algorithm and
 * model keys and estimates into the outcome and copies its row count.
 */
#include "entry/training.h"

#include "platform/consolelog.h"

namespace entry {

using platform::Level;
using platform::Stamp;

TrainingOutcome doallxptraining(const mainzol::kelvo::RunallxpArgs& args) {
  auto r = mainzol::kelvo::Runallxp(args);
  TrainingOutcome out;
  if (r.err) {
    platform::Log(Level::Error, Stamp::Long, "doallxptraining - " + r.err.text());
    out.err = r.err;
    // Unlike the logistic path below, a failed Runallxp still passes its estimates on to the
    // caller.
    out.estimates = r.estimates;
    return out;
  }
  out.json = std::move(r.json);
  out.algokey = std::move(r.algokey);
  out.modelkey = std::move(r.modelkey);
  out.estimates = std::move(r.estimates);
  out.rows = r.rows;
  return out;
}

TrainingOutcome dotraininglogistic(const mainzol::logisticregression::RunallArgs& args) {
  platform::LogDebug(Level::Info, Stamp::Long, "dotraininglogistic");
  auto r = mainzol::logisticregression::Runall(args);
  TrainingOutcome out;
  if (r.err) {
    platform::Log(Level::Error, Stamp::Long, "dotraininglogistic - " + r.err.text());
    out.err = r.err;
    return out;
  }
  out.json = std::move(r.json);
  out.algokey = std::move(r.algokey);
  out.modelkey = std::move(r.modelkey);
  out.estimates = std::move(r.estimates);
  out.rows = r.rows;
  return out;
}

}  // namespace entry
