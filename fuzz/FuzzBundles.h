// Bundles for the fuzz targets and their seeds: the content of a bundle as
// text (the manifest's line, then members as a "name" line and their bytes
// up to a line "--"), archived with minizip and signed with the fuzz peer's
// key, which the fuzz master certifies. A manifest that is a JSON object
// without "files" gets the list with the members' right hashes. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>
#include <zip.h>

#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "fuzz/FuzzKeys.h"

namespace fuzzbundles {

constexpr char kPublisherId[] = "7a3e5c10-9d2b-4f61-8c07-3b5e1f0a2d55";

struct Member {
    std::string name, bytes;
};

// The manifest line and the members of a bundle's content.
inline void Split(const std::string &text, std::string *manifest, std::vector<Member> *members)
{
    size_t at = text.find('\n');
    *manifest = text.substr(0, at);
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t nameEnd = text.find('\n', at + 1);
        Member m;
        m.name = text.substr(at + 1, nameEnd == std::string::npos ? std::string::npos : nameEnd - at - 1);
        if (nameEnd == std::string::npos) {
            members->push_back(m);
            return;
        }
        const size_t end = text.find("\n--\n", nameEnd + 1);
        m.bytes = text.substr(nameEnd + 1, end == std::string::npos ? std::string::npos : end - nameEnd - 1);
        members->push_back(m);
        at = end == std::string::npos ? std::string::npos : end + 3;
    }
}

inline std::string WithFiles(const std::string &manifest, const std::vector<Member> &members)
{
    json_t *doc = json_loadb(manifest.data(), manifest.size(), 0, nullptr);
    if (!json_is_object(doc) || json_object_get(doc, "files")) {
        json_decref(doc);
        return manifest;
    }
    json_t *files = json_array();
    for (const Member &m : members) {
        char hex[65];
        Bundles_Sha256Hex((const uint8_t *)m.bytes.data(), m.bytes.size(), hex);
        json_array_append_new(files, json_pack("{s:s, s:s}", "path", m.name.c_str(), "sha256", hex));
    }
    json_object_set_new(doc, "files", files);
    char *text = json_dumps(doc, JSON_COMPACT);
    json_decref(doc);
    std::string out = text ? text : manifest;
    Jansson_config_free(text);
    return out;
}

inline bool Add(zipFile z, const std::string &name, const std::string &bytes)
{
    if (zipOpenNewFileInZip(z, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1) != ZIP_OK)
        return false;
    const bool ok = zipWriteInFileInZip(z, bytes.data(), (unsigned)bytes.size()) == ZIP_OK;
    return zipCloseFileInZip(z) == ZIP_OK && ok;
}

inline bool Archive(const std::string &content, const char *path)
{
    static const std::string key = fuzzkeys::PublicRecord(kPublisherId, fuzzkeys::kPeerKeyHex, 3, 0, "",
                                                          fuzzkeys::kMasterId, fuzzkeys::kMasterKeyHex);
    std::string manifest;
    std::vector<Member> members;
    Split(content, &manifest, &members);
    manifest = WithFiles(manifest, members);
    uint8_t signature[256];
    uint32_t length = sizeof signature;
    if (ComKey_CreateSignature(fuzzkeys::Key(fuzzkeys::kPeerKeyHex), (const uint8_t *)manifest.data(),
                               (uint32_t)manifest.size(), signature, &length) != 0)
        return false;
    zipFile z = zipOpen64(Folder_GetFullPath(path), APPEND_STATUS_CREATE);
    if (!z)
        return false;
    bool ok = Add(z, "publickey.cpk", key) && Add(z, "manifest.json", manifest) &&
              Add(z, "signature.bin", std::string((const char *)signature, length));
    for (const Member &m : members)
        ok = ok && !m.name.empty() && Add(z, m.name, m.bytes);
    return zipClose(z, nullptr) == ZIP_OK && ok;
}

}  // namespace fuzzbundles

// Archives and signs the content at path (on the data volume). True when
// the archive was written.
inline bool FuzzBundles_Archive(const std::string &content, const char *path)
{
    return fuzzbundles::Archive(content, path);
}
