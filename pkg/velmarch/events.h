#pragma once
// What a supervisor reports about its services: stop time-outs, failures and
// panics, and entering or leaving back-off. Every event reaches the
// supervisor's EventHook (by default one line on the process's standard log).

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"

namespace velmarch {

class Supervisor;

enum class EventType : int {
  kStopTimeout = 0,
  kServicePanic = 1,
  kServiceTerminate = 2,
  kBackoff = 3,
  kResume = 4,
};

// A field value of Event::Map().
using EventValue = std::variant<std::string, double, bool>;
using EventMap = std::map<std::string, EventValue>;

class Event {
 public:
  virtual ~Event() = default;
  virtual EventType Type() const = 0;
  virtual std::string String() const = 0;
  virtual EventMap Map() const = 0;
};

// A service did not return within the supervisor's Timeout of being cancelled.
struct EventStopTimeout final : Event {
  const Supervisor* supervisor = nullptr;
  std::string supervisorName;
  std::shared_ptr<Service> service;
  std::string serviceName;

  EventType Type() const override { return EventType::kStopTimeout; }
  std::string String() const override;
  EventMap Map() const override;
};

// A service's Serve threw.
struct EventServicePanic final : Event {
  const Supervisor* supervisor = nullptr;
  std::string supervisorName;
  std::shared_ptr<Service> service;
  std::string serviceName;
  double currentFailures = 0;
  double failureThreshold = 0;
  bool restarting = false;
  std::string panicMsg;
  std::string stacktrace;

  EventType Type() const override { return EventType::kServicePanic; }
  std::string String() const override;
  EventMap Map() const override;
};

// A service's Serve returned (with an error, or none) while its supervisor ran.
struct EventServiceTerminate final : Event {
  const Supervisor* supervisor = nullptr;
  std::string supervisorName;
  std::shared_ptr<Service> service;
  std::string serviceName;
  double currentFailures = 0;
  double failureThreshold = 0;
  bool restarting = false;
  xerrors::Error err;  // no error when the service returned none

  EventType Type() const override { return EventType::kServiceTerminate; }
  std::string String() const override;
  EventMap Map() const override;
};

struct EventBackoff final : Event {
  const Supervisor* supervisor = nullptr;
  std::string supervisorName;

  EventType Type() const override { return EventType::kBackoff; }
  std::string String() const override;
  EventMap Map() const override;
};

struct EventResume final : Event {
  const Supervisor* supervisor = nullptr;
  std::string supervisorName;

  EventType Type() const override { return EventType::kResume; }
  std::string String() const override;
  EventMap Map() const override;
};

}  // namespace velmarch
