// A delivered file's old bytes are kept only as the file the record names:
// a file that may be exchanged by others (writable by the group, so kept as
// a copy) is copied only while it is the very file judged and holds the
// bytes recorded, else the keep fails and nothing is kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "support/client_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::transaction {
namespace {

namespace stdfs = std::filesystem;

TEST(KeptCopy, AGroupWritableFileIsCopiedOnlyWhileItHoldsTheRecordedBytes) {
    struct Row {
        const char* name;
        std::string recorded;  // the bytes the record says stood there
        bool kept;
    };
    const Row rows[] = {
        {"what the record names", "the user's bytes", true},
        {"another's bytes exchanged in", "what stood there when recorded", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScratchDir dir("kept-");
        test::EnvGuard env;
        env.set("HOME", dir.path().string());
        stdfs::create_directories(dir.path() / "placed");
        // Writable by the group: never kept by a second name of itself.
        test::write_bytes(dir.path() / "placed/f1.txt", "the user's bytes", 0664);
        const DeliveredFile file{DeliveredFile::Base::home, "placed/f1.txt", core::integrity::sha1_hex(row.recorded),
                                 core::integrity::sha1_hex("new"), ".f1.txt.before-1"};
        const core::fs::Root root(dir.path());
        core::durable::Set record;
        const stdfs::path kept = dir.path() / "placed/.f1.txt.before-1";
        if (row.kept) {
            ASSERT_TRUE(keep_old_bytes(root, file, record));
            EXPECT_EQ(test::read_bytes(kept), "the user's bytes");
            struct stat st {};
            ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(st.st_nlink, 1u);
        } else {
            EXPECT_THROW(keep_old_bytes(root, file, record), Error);
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(kept)));
        }
        EXPECT_EQ(test::read_bytes(dir.path() / "placed/f1.txt"), "the user's bytes");
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::transaction
