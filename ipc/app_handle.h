// The handles the window lends to IPC commands: the application (events to the page, restart, exit)
// and the calling window. Both stay valid for the life of the process. The window shell implements
// AppHandle; nothing above ipc/ needs a toolkit header to use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vyr {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event to the page: the page's listeners for name receive payload, equal to what was
  // given and with its keys in the order given (text that is not valid UTF-8 arrives with U+FFFD in
  // its place). Any thread may call; the delivery happens later on the main thread, and an event
  // sent while no page is loaded is lost. Returns false, sending nothing, when name is not one or
  // more of [A-Za-z0-9_:/-].
  virtual bool emit(std::string_view name, const nlohmann::ordered_json& payload) const = 0;

  // Replaces the running program with the program file it was started from (the path read at
  // start-up, so an updated file runs), with the same environment. Any thread may call; the exec
  // happens on the main thread after standard output is flushed. Should the exec fail, an ERROR line
  // is logged and the program goes on.
  virtual void restart() const = 0;

  // Ends the process with code after flushing standard output. Any thread may call; the exit
  // happens on the main thread.
  virtual void exit(int code) const = 0;
};

class WindowHandle {
 public:
  WindowHandle(std::string label, std::shared_ptr<AppHandle> app) : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const { return label_; }
  const std::shared_ptr<AppHandle>& app() const { return app_; }

 private:
  std::string label_;
  std::shared_ptr<AppHandle> app_;
};

// True when name may be an event name: one or more of [A-Za-z0-9_:/-].
bool valid_event_name(std::string_view name);

}  // namespace vyr
