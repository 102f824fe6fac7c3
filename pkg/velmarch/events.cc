/*
 * Turns supervisor events into two forms: one line of text for logs, and a map of named fields for
 * structured use. The two service-failure events share one text prefix and add their own ending.
 * The pointers to the supervisor and the service appear in neither form, since both are built from
 * the stored names and values.
 */
#include "pkg/velmarch/events.h"

#include <fmt/format.h>

namespace velmarch {

namespace {

// The f format prints six decimals, so 1 failure with a threshold of 5 reads "(1.000000 failures
// of 5.000000)".
std::string FailedPrefix(const std::string& supervisor, const std::string& service, double failures, double threshold,
                         bool restarting) {
  return fmt::format("{}: Failed service '{}' ({:f} failures of {:f}), restarting: {}", supervisor, service, failures,
                     threshold, restarting);
}

}  // namespace

std::string EventStopTimeout::String() const {
  return fmt::format("{}: Service {} failed to terminate in a timely manner", supervisorName, serviceName);
}

EventMap EventStopTimeout::Map() const {
  return {{"supervisor_name", supervisorName}, {"service_name", serviceName}};
}

std::string EventServicePanic::String() const {
  return fmt::format("{}, panic: {}, stacktrace: {}",
                     FailedPrefix(supervisorName, serviceName, currentFailures, failureThreshold, restarting), panicMsg,
                     stacktrace);
}

// The counts stay doubles and restarting stays a bool here, so a consumer need not parse them out
// of the text.
EventMap EventServicePanic::Map() const {
  return {{"supervisor_name", supervisorName},
          {"service_name", serviceName},
          {"current_failures", currentFailures},
          {"failure_threshold", failureThreshold},
          {"restarting", restarting},
          {"panic_msg", panicMsg},
          {"stacktrace", stacktrace}};
}

std::string EventServiceTerminate::String() const {
  return fmt::format("{}, error: {}",
                     FailedPrefix(supervisorName, serviceName, currentFailures, failureThreshold, restarting),
                     err ? err.ToString() : std::string("<nil>"));
}

// A missing error is an empty string in the map, while the text form writes "<nil>".
EventMap EventServiceTerminate::Map() const {
  return {{"supervisor_name", supervisorName},
          {"service_name", serviceName},
          {"current_failures", currentFailures},
          {"failure_threshold", failureThreshold},
          {"restarting", restarting},
          {"error", err ? err.ToString() : std::string()}};
}

std::string EventBackoff::String() const { return fmt::format("{}: Entering the backoff state.", supervisorName); }

EventMap EventBackoff::Map() const { return {{"supervisor_name", supervisorName}}; }

std::string EventResume::String() const { return fmt::format("{}: Exiting backoff state.", supervisorName); }

EventMap EventResume::Map() const { return {{"supervisor_name", supervisorName}}; }

}  // namespace velmarch
