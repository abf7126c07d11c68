// A key store for the session layer (Libs/wCom/wComKeys.h) in tests where
// both ends live in the test process: each id's public record on file (read
// when the id is first asked for) and the private keys of the ids the test
// lets sign or answer "Encrypt". Install makes it the registered store;
// Dispose unregisters it and frees the records it read. Header only.
#pragma once

#include <map>
#include <string>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/wCom/wComKeys.h"

struct TestKeyStore {
    std::map<std::string, wComKeys_Entry> entries;

    static TestKeyStore *&Current()
    {
        static TestKeyStore *current = nullptr;
        return current;
    }
    static int AddKey(const char *keyId, int, wComKeys_Entry *entry)
    {
        TestKeyStore *store = Current();
        auto it = store->entries.find(keyId);
        if (it == store->entries.end()) {
            wComKeys_Entry made{};
            ComPublicKey *record = nullptr;
            if (ComPublicKey_InitializePtr(keyId, 0, &record) == 1)
                made.publicKey = record;
            else
                ComPublicKey_DisposePtr(&record);
            it = store->entries.emplace(keyId, made).first;
        }
        *entry = it->second;
        return 0;
    }
    static ComKey *AddAndUnlock(const char *keyId, int fetch)
    {
        wComKeys_Entry e{};
        (void)AddKey(keyId, fetch, &e);
        return e.privateKey ? ComPrivateKey_SoftUnlock(e.privateKey) : nullptr;
    }
    static int RequestServerKey(wComSession *) { return 1; }

    void Install()
    {
        static const wComKeys_Ops ops = {AddKey, AddAndUnlock, RequestServerKey};
        Current() = this;
        wComKeys_Register(&ops);
    }
    // The id signs (and answers "Encrypt") with the key.
    void Signs(const std::string &id, ComPrivateKey *key)
    {
        wComKeys_Entry e{};
        (void)AddKey(id.c_str(), 0, &e);
        entries[id].privateKey = key;
    }
    void Dispose()
    {
        if (Current() == this) {
            wComKeys_Register(nullptr);
            Current() = nullptr;
        }
        for (auto &[id, e] : entries)
            ComPublicKey_DisposePtr(&e.publicKey);
        entries.clear();
    }
};
