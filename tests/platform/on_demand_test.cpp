// libcurl, libcrypto and libzip are opened by their first use, not at start,
// and the functions standing in for theirs hand every kind of argument on.
// A program of its own: the test helpers link OpenSSL and libzip.
#include "platform/https_client.h"
#include "platform/sha256.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zip.h>

namespace {

bool mapped(const std::string& soname) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/" + soname) != std::string::npos) return true;
    return false;
}

struct Mapped {
    bool curl, crypto, zip;
    bool operator==(const Mapped&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Mapped& m) {
    return out << "libcurl " << m.curl << ", libcrypto " << m.crypto << ", libzip " << m.zip;
}
Mapped now() { return {mapped("libcurl.so.4"), mapped("libcrypto.so.3"), mapped("libzip.so.4")}; }

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

TEST(LibrariesOnDemand, EachIsOpenedByItsFirstUse) {
    platform::https::global_init();  // as the program's start calls it
    EXPECT_EQ(now(), (Mapped{false, false, false}));

    EXPECT_EQ(platform::to_hex(platform::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(now(), (Mapped{false, true, false}));

    // A file:// transfer takes a long, a text, a function with its data and
    // an offset, and gives back an offset through a pointer.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sendefang-on-demand-" + std::to_string(getpid()));
    std::ofstream(file, std::ios::binary) << "0123456789";
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string got;
    const std::string url = "file://" + file.string();
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_off_t size = 0;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    curl_easy_cleanup(curl);
    std::filesystem::remove(file);
    EXPECT_EQ(got, "456789");
    EXPECT_EQ(size, 6);
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    EXPECT_TRUE(info->features & CURL_VERSION_THREADSAFE);  // its set-up may run on any thread
    EXPECT_EQ(now(), (Mapped{true, true, false}));

    // The smallest archive: an end of central directory and nothing else.
    static const unsigned char EMPTY_ZIP[22] = {0x50, 0x4b, 0x05, 0x06};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(EMPTY_ZIP, sizeof EMPTY_ZIP, 0, &error);
    ASSERT_NE(source, nullptr) << zip_error_strerror(&error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    EXPECT_EQ(zip_get_num_entries(archive, 0), 0);
    zip_discard(archive);
    zip_error_fini(&error);
    EXPECT_EQ(now(), (Mapped{true, true, true}));
}

}  // namespace
