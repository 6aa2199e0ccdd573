#pragma once
// An X server and a D-Bus session bus of a test's own, so a real GTK window can open (and a
// second start of the program find the first) without any desktop session of the host.
#include <memory>
#include <string>

#include <sys/types.h>

namespace testing_support {

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number it picks itself; empty when Xvfb cannot be started.
  static std::unique_ptr<VirtualDisplay> start(std::string* why = nullptr);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":99" and the like, for $DISPLAY.
  const std::string& name() const noexcept { return name_; }

 private:
  VirtualDisplay() = default;
  pid_t pid_ = -1;
  std::string name_;
};

class SessionBus {
 public:
  static std::unique_ptr<SessionBus> start(std::string* why = nullptr);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // For $DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const noexcept { return address_; }

 private:
  SessionBus() = default;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace testing_support
