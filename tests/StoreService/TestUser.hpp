#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/StoreService/ChildProcess.hpp"

namespace vantry {

// An ordinary user made for one test, with a group of editors it may be run in, both removed at
// the end. Needs root; `isMade()` is false where it could not be made. A test that needs several
// tells them apart by `label`.
class TestUser {
 public:
  explicit TestUser(const std::filesystem::path& scratch, const std::string& label = "")
      : scratch_(scratch) {
    const auto suffix = std::to_string(::getpid()) + (label.empty() ? "" : "-" + label);
    name_ = "vtk-user-" + suffix;
    group_ = "vtk-edit-" + suffix;
    if (::geteuid() != 0 ||
        run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name_}, scratch_ / "useradd.err")
                .exitCode != 0) {
      return;
    }
    userMade_ = true;
    if (run({"groupadd", group_}, scratch_ / "groupadd.err").exitCode != 0) {
      return;
    }
    groupMade_ = true;
    const auto* user = ::getpwnam(name_.c_str());
    const auto* editors = ::getgrnam(group_.c_str());
    if (user && editors) {
      ids_ = {user->pw_uid, user->pw_gid, editors->gr_gid};
    }
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  ~TestUser() {
    if (userMade_) {
      run({"userdel", name_}, scratch_ / "userdel.err");
    }
    if (groupMade_) {
      run({"groupdel", group_}, scratch_ / "groupdel.err");
    }
  }

  bool isMade() const { return ids_.has_value(); }
  uid_t uid() const { return ids_->uid; }
  gid_t gid() const { return ids_->gid; }
  const std::string& name() const { return name_; }
  const std::string& editorsGroup() const { return group_; }

  // The program's command line run as this user, in no group but its own, or also as a member
  // of the editors' group.
  std::vector<std::string> running(std::vector<std::string> command, bool asEditor) const {
    std::vector<std::string> line{"setpriv", "--reuid=" + std::to_string(ids_->uid),
                                  "--regid=" + std::to_string(ids_->gid)};
    line.push_back(asEditor ? "--groups=" + std::to_string(ids_->editors) : "--clear-groups");
    line.insert(line.end(), command.begin(), command.end());
    return line;
  }

 private:
  struct IDs {
    uid_t uid;
    gid_t gid;
    gid_t editors;
  };
  std::filesystem::path scratch_;
  std::string name_;
  std::string group_;
  bool userMade_ = false;
  bool groupMade_ = false;
  std::optional<IDs> ids_;
};

}  // namespace vantry
