// The user's files beside the updater's on the real `updater` binary in console mode: a ZIP
// release is unpacked into a new folder of its own and leaves the user's files of the same names
// (a document hard-linked elsewhere, a private folder) as they were; links at the levels of the
// updater's own state and cache folders are never followed, so the user's files they point to stay
// as they were while the update still installs; and a SKU of 300 bytes, whose every file the
// updater names has a bounded name, installs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "UpdaterRunFixture.h"
#include "support/InstallTestSupport.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::MakeZip;
using Velmora::TestSupport::Md5Of;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WriteFile;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every entry below `root` (not through links), as relative paths.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> names;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        names.insert(it->path().lexically_relative(root).generic_string());
    }
    return names;
}

class UserFilesEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    std::vector<std::string> Arguments(const TestServer& server, const std::string& sku = kSku) const {
        return {"--server", server.BaseUrl(), "--product-sku", sku, "--", RELAUNCH_RECORDER, "relaunched"};
    }

    fs::path Documents() const { return Home() / "Documents"; }

    bool Relaunched() const {
        return RecordedArguments() == std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"};
    }
};

}  // namespace

TEST_F(UserFilesEndToEndTest, AZipReleaseGoesIntoANewFolderAndTheUsersFilesStayAsTheyWere) {
    // The user's files in Downloads: a document with a second name in Documents, a private
    // folder, and a file at the name the release's folder would have.
    fs::create_directories(Documents());
    fs::create_directories(Downloads() / "Photos");
    WriteFile(Documents() / "thesis.pdf", "my thesis");
    fs::create_hard_link(Documents() / "thesis.pdf", Downloads() / "thesis.pdf");
    WriteFile(Downloads() / "Photos" / "holiday.jpg", "jpeg");
    ASSERT_EQ(::chmod((Downloads() / "Photos").c_str(), 0700), 0);
    WriteFile(Downloads() / "Product-2.0", "the user's own");

    TestServer server;
    const std::string archive = MakeZip({{"thesis.pdf", "release notes", 0100644},
                                         {"Photos/", "", 040777},
                                         {"Photos/new.jpg", "png", 0100644},
                                         {"bin/tool", "#!/bin/sh\n", 0100755}});
    server.ServeFile(Publish(server, kSku, "2.0", archive, "Product-2.0.zip"), archive);
    auto process = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_TRUE(Relaunched()) << "the product is started again as after any update";

    EXPECT_EQ(FileText(Downloads() / "thesis.pdf"), "my thesis");
    EXPECT_EQ(fs::hard_link_count(Documents() / "thesis.pdf"), 2u) << "the name in Downloads was replaced";
    EXPECT_EQ(ModeOf(Downloads() / "Photos"), 0700u) << "the archive's folder mode reached the user's folder";
    EXPECT_EQ(FileText(Downloads() / "Product-2.0"), "the user's own");
    const fs::path folder = Downloads() / "Product-2.0 (1)";
    EXPECT_EQ(FileText(folder / "thesis.pdf"), "release notes");
    EXPECT_EQ(ModeOf(folder / "bin" / "tool"), 0755u);
    // The archive and its confirm file leave Downloads as an installer does; the rest is the
    // user's and the release's folder.
    EXPECT_EQ(Tree(Downloads()), (std::set<std::string>{"thesis.pdf", "Photos", "Photos/holiday.jpg", "Product-2.0",
                                                        "Product-2.0 (1)", "Product-2.0 (1)/thesis.pdf",
                                                        "Product-2.0 (1)/Photos", "Product-2.0 (1)/Photos/new.jpg",
                                                        "Product-2.0 (1)/bin", "Product-2.0 (1)/bin/tool"}));
}

// A level of the updater's own folders that is a link to the user's files: nothing is read from,
// written to or removed there, and the update installs all the same (without the record, or
// without the base, that could not be kept), saying so.
TEST_F(UserFilesEndToEndTest, LinkedStateAndCacheLevelsLeaveTheUsersFilesAsTheyWere) {
    struct Case {
        const char* what;
        fs::path linkedLevel;                    // made a link to a folder of the user's documents
        std::vector<std::string> usersFiles;     // in that folder before the run
        const char* said;                        // in the log
    };
    const Case cases[] = {
        {"installed", Home() / ".local/state/updater/installed", {"ABC-123.json"},
         "Could not record the installed version 2.1.0.7 of ABC-123"},
        {"releases/<SKU>", Home() / ".cache/updater/releases/ABC-123", {"base", "base.json", "patch", "patch.part"},
         "Could not keep the release of ABC-123 for delta updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Home());
        fs::create_directories(Home());
        fs::remove(Record());
        const fs::path usersFolder = Documents() / "mine";
        fs::create_directories(usersFolder);
        for (const std::string& name : c.usersFiles) WriteFile(usersFolder / name, "the user's own " + name);
        const unsigned mode = ModeOf(usersFolder / c.usersFiles.front());
        fs::create_directories(c.linkedLevel.parent_path());
        fs::create_directory_symlink(usersFolder, c.linkedLevel);

        TestServer server;
        const std::string installer = MakeInstaller(0, 0, 20000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        auto process = Run(Arguments(server), NoDisplay());
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
        EXPECT_TRUE(Relaunched());
        EXPECT_NE(process->Err().find(c.said), std::string::npos) << process->Err();

        EXPECT_TRUE(fs::is_symlink(c.linkedLevel));
        EXPECT_EQ(Tree(usersFolder), std::set<std::string>(c.usersFiles.begin(), c.usersFiles.end()));
        for (const std::string& name : c.usersFiles) {
            EXPECT_EQ(FileText(usersFolder / name), "the user's own " + name) << name;
            EXPECT_EQ(ModeOf(usersFolder / name), mode) << name;
        }
        fs::remove(InstallerRuns());
    }
}

// A SKU of 300 bytes: the download record, the installed-version record and the base each get a
// bounded name of their own, so the update installs, is recorded and keeps its base.
TEST_F(UserFilesEndToEndTest, ASkuOf300BytesInstalls) {
    const std::string sku(300, 'L');
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    // Written by hand: publish.py names its folders after the SKU, past the file system's limit.
    server.ServeFile("/dl/ProductSetup.sh", installer);
    TestServer::Response answer;
    answer.body = "{\"resources\": [{\"product_sku\": \"" + sku + "\", \"name\": \"Long\", \"permalink\": \"" +
                  server.Url("/dl/ProductSetup.sh") + "\", \"version\": \"2.1.0.7\", \"size\": " +
                  std::to_string(installer.size()) + ", \"checksum\": \"" + Md5Of(installer) +
                  "\", \"resources_site_link\": \"" + server.BaseUrl() + "/\"}]}\n";
    answer.headers.push_back({"Content-Type", "application/json"});
    server.SetResponse("/api/resources/soft/" + sku + "/windows/latest", answer);

    auto process = Run(Arguments(server, sku), NoDisplay());
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_TRUE(Relaunched());
    EXPECT_EQ(process->Err().find("File name too long"), std::string::npos) << process->Err();
    EXPECT_EQ(process->Err().find("Could not"), std::string::npos) << process->Err();
    EXPECT_EQ(Tree(Home() / ".local/state/updater/installed").size(), 1u) << "the installed version is recorded";
    EXPECT_TRUE(fs::is_empty(Downloads()));
}
