/*
 * Tests minisign key parsing and signature checking against keys and signatures made by the real
 * minisign command. A suite-wide fixture builds two key pairs and three signatures over one data
 * file once, in a temporary folder. Each test then runs a table of cases through
 * parse_minisign_public_key or verify_minisign. Valid cases must succeed, and invalid ones must
 * fail with an error text that starts with the expected words.
 */
#include "shell/updater/minisign.h"

#include <gtest/gtest.h>

#include "shell/updater/testing/test_support.h"

namespace pixmill {
namespace {

using testing::base64;
using testing::read_text;

class Minisign : public ::testing::Test {
protected:
    // Runs once before any test of the suite. make_minisign_key and minisign_sign throw
    // std::runtime_error when the minisign command fails, so a missing tool stops the suite here.
    // The signatures are made over the file on disk, and |data| holds the same bytes read back.
    static void SetUpTestSuite() {
        dir = new testing::TempDir;
        key = testing::make_minisign_key(dir->path(), "good");
        other = testing::make_minisign_key(dir->path(), "other");
        testing::write_text(dir->path() / "data.bin", "the archive bytes\n");
        data = testing::read_bytes(dir->path() / "data.bin");
        prehashed = testing::minisign_sign(key, dir->path() / "data.bin");
        legacy = testing::minisign_sign(key, dir->path() / "data.bin", true);
        by_other = testing::minisign_sign(other, dir->path() / "data.bin");
    }
    // The folder is heap-held so that it outlives each test; deleting it removes the keys, data
    // and signature files together.
    static void TearDownTestSuite() { delete dir; }

    static inline testing::TempDir* dir;
    static inline testing::MinisignKey key, other;
    static inline Bytes data;
    static inline std::string prehashed, legacy, by_other;
};

// Each case checks only whether parsing succeeds. The line-break case splits the base64 after 40
// characters. "a signature instead" passes a base64 signature file, which must not be taken for a
// key.
TEST_F(Minisign, ReadsPublicKeys) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"made by minisign", key.pubkey_base64, true},
        {"with line breaks in the base64",
         key.pubkey_base64.substr(0, 40) + "\n" + key.pubkey_base64.substr(40), true},
        {"empty", "", false},
        {"not base64", "not a key!", false},
        {"base64 of another text", base64("untrusted comment: x\nAAAA\n"), false},
        {"a signature instead", prehashed, false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_minisign_public_key(c.text).has_value(), c.valid) << c.name;
}

TEST_F(Minisign, VerifiesSignaturesMadeByMinisign) {
    auto pub = parse_minisign_public_key(key.pubkey_base64);
    ASSERT_TRUE(pub);
    // The plain signature file that minisign_sign wrote beside data.bin, named after the key's
    // stem "good". It is read as text rather than base64 to show that verify_minisign takes both
    // forms.
    std::string file = read_text(dir->path() / "data.bin.good.minisig");
    std::string changed_comment = file;
    // Upper-cases the first six characters of the trusted comment "signed for a test". The data
    // signature still holds, but the signature over the comment no longer does.
    changed_comment.replace(changed_comment.find("signed for a test"), 6, "SIGNED");
    Bytes tampered = data;
    // Flips the lowest bit of the fourth byte of "the archive bytes\n".
    tampered[3] ^= 1;

    struct Case {
        const char* name;
        Bytes data;
        std::string signature;
        const char* error;  // nullptr: valid
    } cases[] = {
        {"prehashed", data, prehashed, nullptr},
        {"legacy", data, legacy, nullptr},
        {"signature file as text", data, file, nullptr},
        {"another key", data, by_other, "The update was signed with another key"},
        {"tampered data", tampered, prehashed, "The signature does not match the update"},
        {"tampered data, legacy", tampered, legacy, "The signature does not match the update"},
        {"changed trusted comment", data, base64(changed_comment),
         "The trusted comment of the update signature does not match"},
        {"empty", data, "", "The update signature is not a minisign signature"},
        {"not base64", data, "@@@", "The update signature is not valid base64"},
        {"cut short", data, base64(file.substr(0, file.size() / 2)),
         "The update signature is not a minisign signature"},
    };
    for (const Case& c : cases) {
        auto r = verify_minisign(c.data, c.signature, *pub);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
        } else {
            ASSERT_FALSE(r) << c.name;
            // rfind(c.error, 0) == 0 means the error text starts with the expected words, so the
            // text may carry more detail after them.
            EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.name << ": " << r.error().text;
        }
    }
}

}  // namespace
}  // namespace pixmill
