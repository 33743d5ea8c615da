#pragma once
// One running instance per user and identifier. The first launch takes a
// lock file and listens on a Unix-domain socket, both in a folder only the
// user can enter; a later launch finds the lock taken, hands its arguments
// and working folder over through the socket and ends. Used by every shell,
// before any window or database exists.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pmf::platform {

struct LaunchRequest {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the instance of `identifier` under `runtime_dir`, or, when
  // another process holds it, hands `launch` over to that one and returns
  // null (the caller then ends with 0). Throws pmf::util::Error when neither is
  // possible: the folder cannot be made private, or the holder of the lock
  // never accepts the hand-over.
  static std::unique_ptr<SingleInstance> acquire(const std::string& runtime_dir, const std::string& identifier,
                                                 const LaunchRequest& launch);

  // Starts serving later launches: on_launch is called once for each, on the
  // instance's listener (a task of the shared runtime), after that launch was
  // told it may end. Call at most once. The destructor stops the listener and
  // waits for it, so on_launch is never called after it returned.
  void listen(std::function<void(LaunchRequest)> on_launch);

  // The private folder that holds the lock and the socket.
  const std::string& folder() const;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The folder of an identifier under a runtime folder.
std::string instance_folder(const std::string& runtime_dir, const std::string& identifier);

// Wire format of one hand-over (untrusted on the reading side): a count and
// length-prefixed strings, the working folder last. decode answers nothing
// for a malformed or oversized message.
std::string encode_launch(const LaunchRequest& launch);
bool decode_launch(const std::string& bytes, LaunchRequest& out);

}  // namespace pmf::platform
