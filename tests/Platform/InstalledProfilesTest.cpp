/*
 * Tests that readInstalledProfileIdentifiers collects the PayloadIdentifier from each profile file
 * in a folder. XML, binary and CMS-signed profiles are all read. Tampered signatures, non-plist
 * files, non-dictionary roots, non-string identifiers and subfolders are skipped. Helpers build
 * each input form: an XML plist as text, a binary plist through libplist, and a signed one through
 * the openssl command line.
 */
#include "TallowickKit/Platform/InstalledProfiles.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallowick {
namespace {

using testing::TempTree;

// A complete XML plist whose dictionary holds PayloadType and the given PayloadIdentifier.
std::string xmlProfile(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>PayloadType</key><string>Configuration</string>"
           "<key>PayloadIdentifier</key><string>" + identifier + "</string></dict></plist>\n";
}

// The binary form only carries PayloadIdentifier, so reading it cannot depend on PayloadType.
std::string binaryProfile(const std::string& identifier) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "PayloadIdentifier", plist_new_string(identifier.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    // The bytes are copied into the string before the buffer from plist_to_bin is released with
    // its own free function.
    std::string out(data, length);
    plist_to_bin_free(data);
    plist_free(root);
    return out;
}

// Reads the whole file as raw bytes, so DER output survives unchanged.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Signs content with a throw-away certificate, as a device-management server
// signs the profiles it installs.
std::optional<std::string> signedProfile(const TempTree& tree, const std::string& content) {
    // The first command makes a fresh self-signed key pair. The second signs with -nodetach, so
    // the plist is embedded in the DER output. If either command fails, the result is nullopt and
    // the test stops at its assertion.
    const std::string in = tree.write("sign/in.plist", content);
    const std::string key = tree.path("sign/key.pem"), cert = tree.path("sign/cert.pem"), out = tree.path("sign/out.der");
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tallowick-test -days 2 -keyout '" +
                             key + "' -out '" + cert + "' >/dev/null 2>&1";
    const std::string sign = "openssl cms -sign -nodetach -binary -outform DER -in '" + in + "' -signer '" + cert +
                             "' -inkey '" + key + "' -out '" + out + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(sign.c_str()) != 0) return std::nullopt;
    return readAll(out);
}

TEST(InstalledProfiles, IdentifiersOfPlainBinaryAndSignedProfiles) {
    TempTree tree;
    auto signedData = signedProfile(tree, xmlProfile("com.example.signed"));
    ASSERT_TRUE(signedData) << "openssl could not sign";
    std::string tampered = *signedData;
    const std::size_t at = tampered.find("com.example.signed");
    ASSERT_NE(at, std::string::npos);
    // Changing one byte of the embedded identifier breaks the signature while leaving the data
    // otherwise well formed.
    tampered[at] = 'C';

    tree.write("Profiles/a-plain.mobileconfig", xmlProfile("com.example.plain"));
    tree.write("Profiles/b-binary.mobileconfig", binaryProfile("com.example.binary"));
    tree.write("Profiles/c-signed.mobileconfig", *signedData);
    tree.write("Profiles/d-tampered.mobileconfig", tampered);
    tree.write("Profiles/e-garbage", "this is no property list");
    tree.write("Profiles/f-array.plist", "<plist><array><string>x</string></array></plist>");
    tree.write("Profiles/g-number.plist", "<plist><dict><key>PayloadIdentifier</key><integer>7</integer></dict></plist>");
    tree.makeDirectory("Profiles/h-folder");

    // The expected order follows the a-, b-, c- file names; files d through h contribute nothing.
    EXPECT_EQ(readInstalledProfileIdentifiers(tree.path("Profiles")),
              (std::vector<std::string>{"com.example.plain", "com.example.binary", "com.example.signed"}));
    // Unwrapping also refuses the tampered data directly, not only through the folder scan.
    EXPECT_EQ(unwrapSignedProfile(tampered), std::nullopt);
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(readInstalledProfileIdentifiers(tree.path("none")).empty());
}

TEST(InstalledProfiles, ContentsThatAreNotProfiles) {
    EXPECT_EQ(profileIdentifier(""), std::nullopt);
    EXPECT_EQ(profileIdentifier(std::string("\x30\x82\x01", 3)), std::nullopt);  // truncated DER
    // A plain plist is not signed data, so there is nothing to unwrap.
    EXPECT_EQ(unwrapSignedProfile("<plist/>"), std::nullopt);
}

} // namespace
} // namespace tallowick
