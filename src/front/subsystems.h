// The subsystems of the agent as the front sees them: small interfaces, each optional. An agent
// without one answers its routes with the subsystem's fixed "not enabled" reply and shows its
// absent form in the console state.
//
// Lock order: the agent's mu first, then the subsystem's own lock; a subsystem never calls back
// into the agent while it holds its own lock. Calls marked "mu held" come from the locked routing
// step; the others come without mu. close() is called once, by Agent::close.
//
// The members of the console state (publicState(), state()) are also read on a server's I/O
// thread, which serves "/api/local/state" itself whenever mu is free: they must not wait for
// anything but their own briefly held lock (no outside call and no file I/O under that lock
// unless mu is held as well, in which case the I/O thread leaves the request to a handler thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_types.h"

namespace zelt {

// The account connection (cloud client).
class CloudService {
public:
  virtual ~CloudService() = default;
  // The console state's "cloud" member (mu held).
  virtual Json publicState() = 0;
  // Appends the same member as JSON text, byte for byte encodeJson(publicState()); the console
  // state calls this on every poll, so a client may write it without building a document.
  virtual void writeState(std::string& out) { appendJson(out, publicState()); }
  // Serves every "/api/local/cloud/..." request (without mu).
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
  // Signs out with the given reason, for a workspace change (mu held).
  virtual Error disconnect(const std::string& reason) = 0;
  // A sign-in token is stored (mu held).
  virtual bool signedIn() = 0;
  // Desktop permissions changed: the chat-stopped flag becomes !enabled, and a running chat
  // execution is cancelled when enabled is false (mu held).
  virtual void setChatEnabled(bool enabled) = 0;
  virtual void close() = 0;
};

// What only code of this process can grant a desktop input, never a key of a command: the message
// workflow's leave to complete a gesture that sends (the send button's shortcut in a messaging
// application).
struct SendPermit {
  bool send = false;
};

// Desktop control. Every call takes its own lock, held for the whole operation (commands included:
// they are carried out strictly one at a time); it never calls back into the agent or the account
// connection, so callers may hold their own locks (the agent's mu first).
class DesktopService {
public:
  virtual ~DesktopService() = default;
  // The console state's "desktop" member.
  virtual Json state() = 0;
  // The console's permission switches, and the account connection's grant after sign-in; the
  // error text goes to the user.
  virtual Error setPermissions(bool enabled, bool install, bool fullControl) = 0;
  // All permissions off and the install job's record dropped (sign-out, stop, sign-in elsewhere).
  virtual void revoke() = 0;
  // Desktop control is possible on this system.
  virtual bool available() = 0;
  // Desktop operation is allowed.
  virtual bool enabled() = 0;
  // Desktop operation is allowed and something happened in the last 15 seconds: the command loop
  // polls at every tick.
  virtual bool fastPoll() = 0;
  // Something happened that the user waits on (a chat message was sent): the command loop polls
  // quickly for the answer.
  virtual void touch() = 0;
  // The account center's base address, handed to install jobs.
  virtual void setComponentBase(std::string base) = 0;
  // Called whenever fastPoll may have turned true (a command, a touch, a permission change), so
  // that a command loop sleeping until its next regular round starts polling at every tick. The
  // listener is called with the control's lock held and must only signal; an empty one removes it.
  virtual void setActivityListener(std::function<void()> listener) { (void)listener; }
  // Moves the client's native window out of the foreground before a chat step automates the
  // desktop; the returned action undoes it and must run on every way out.
  virtual std::function<void()> yieldForAutomation(bool minimise) {
    (void)minimise;
    return [] {};
  }
  // Decodes and carries out one desktop command for the owner ("cloud:" + device id); the result
  // is what the requester gets. The context ends waits of the command (a launch, never an input
  // half done).
  virtual Result<Json> executeContext(const Context& context, std::string_view command, const std::string& owner,
                                      SendPermit permit = {}) = 0;
  // All permissions off, then waits until install job threads have ended.
  virtual void close() = 0;
};

// The message router.
class ExecutionService {
public:
  virtual ~ExecutionService() = default;
  // The console state's "execution" member (mu held).
  virtual Json publicState() = 0;
  // Serves every "/api/local/execution/..." request (without mu).
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
  virtual void close() = 0;
};

// The self-updater.
class UpdateService {
public:
  virtual ~UpdateService() = default;
  // The update state (the console state's "update" member and the update routes' reply).
  virtual Json publicState() = 0;
  virtual void setAutoEnabled(bool enabled) = 0;
  // A check started by the user, run to its end.
  virtual Error checkNow() = 0;
  virtual void close() = 0;
};

// The scheduler of scheduled prompts.
class ScheduleService {
public:
  virtual ~ScheduleService() = default;
  // {"tasks": [...], "running": bool}.
  virtual Json publicState() = 0;
  // The new task.
  virtual Result<Json> add(const std::string& spec, const std::string& prompt) = 0;
  virtual Error runNow(const std::string& id) = 0;
  virtual Error remove(const std::string& id) = 0;
  // The changed task.
  virtual Result<Json> toggle(const std::string& id) = 0;
  virtual void close() = 0;
};

// The console's artifact routes ("/api/local/artifacts", "/api/local/artifact"). Called without
// mu; an implementation takes Agent::lock() for its look at the workspace and the read of the
// file into the reply, and lets it go before it returns: the server sends the body afterwards,
// so a browser that stalls its download never holds mu.
class ArtifactService {
public:
  virtual ~ArtifactService() = default;
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
};

}  // namespace zelt
