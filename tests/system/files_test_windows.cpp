// Owner-only access on Windows: the state folder's access list grants the current user alone,
// and a private file read back is held to the same, even when someone widened it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <vector>

#include "system/files.h"
#include "support/sandbox.h"

namespace zelt {
namespace {

std::vector<BYTE> currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// The SIDs that the access list of the file or folder allows anything to.
std::vector<std::vector<BYTE>> allowed(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::vector<BYTE>> sids;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const auto* bytes = static_cast<const BYTE*>(sid);
    sids.emplace_back(bytes, bytes + GetLengthSid(sid));
  }
  LocalFree(descriptor);
  return sids;
}

// Adds read access for Everyone to the file's own access list.
void openToEveryone(const std::filesystem::path& path) {
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_READ;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL wider = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, old, &wider), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  wider, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wider);
  LocalFree(descriptor);
}

// Gives the file an access list with one entry, full access for `user`.
void ownerOnlyList(const std::filesystem::path& path, const std::vector<BYTE>& user) {
  std::vector<BYTE> sid = user;
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid.size());
  std::vector<BYTE> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, size, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid.data()));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

class FilesWindows : public test::SandboxTest {
protected:
  // Whether the folder's file system keeps the access lists it is given. Wine (without its
  // stored-ACL patches) accepts every list and keeps none: it reports a list made from the Unix
  // mode bits, so what the code set cannot be read back there.
  bool keepsAccessLists() {
    const std::filesystem::path probe = sandbox.write("probe", "");
    ownerOnlyList(probe, currentUser());
    const bool kept = allowed(probe) == std::vector<std::vector<BYTE>>{currentUser()};
    std::filesystem::remove(probe);
    if (!kept) RecordProperty("access_lists", "not kept by this file system; only the calls' results are checked");
    return kept;
  }
};

TEST_F(FilesWindows, PrivateFolderAndFileAllowTheCurrentUserAlone) {
  const std::vector<BYTE> user = currentUser();
  const std::vector<std::vector<BYTE>> userAlone{user};
  const bool kept = keepsAccessLists();
  const std::filesystem::path state = sandbox / "state";
  ASSERT_FALSE(ensurePrivateDirectory(state));
  if (kept) {
    EXPECT_EQ(allowed(state), userAlone);
  }

  // A key made in the folder inherits its list; one opened to everyone is narrowed on reading.
  const std::filesystem::path key = sandbox.write("state/server.key", "secret");
  openToEveryone(key);
  ASSERT_GT(allowed(key).size(), 1u);
  const auto got = readPrivateFile(key, 64);
  ASSERT_TRUE(got) << got.error().detail();
  EXPECT_EQ(*got, "secret");
  if (kept) {
    EXPECT_EQ(allowed(key), userAlone);
  }

  // The folder too, when someone widened it.
  openToEveryone(state);
  ASSERT_FALSE(ensurePrivateDirectory(state));
  if (kept) {
    EXPECT_EQ(allowed(state), userAlone);
  }
  if (!kept) GTEST_SKIP() << "this file system keeps no access lists: the calls succeeded, the lists were not checked";
}

}  // namespace
}  // namespace zelt
