// Adds (or with "remove", takes away) a test certificate authority in the
// current user's root store of the wine prefix it runs in, so that the smoke
// test's rtmps:// target verifies through the system's store, as a user's
// own authority would. Usage: trust_test_ca [remove] CA.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const bool remove = argc == 3 && std::string(argv[1]) == "remove";
    if (argc != (remove ? 3 : 2)) {
        std::fprintf(stderr, "usage: trust_test_ca [remove] CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[remove ? 2 : 1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "trust_test_ca: no certificate in %s\n", argv[remove ? 2 : 1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!root) {
        std::fprintf(stderr, "trust_test_ca: cannot open the root store (%lu)\n", GetLastError());
        return 1;
    }
    bool ok = false;
    if (remove) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
        PCCERT_CONTEXT found =
            cert ? CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr) : nullptr;
        ok = !found || CertDeleteCertificateFromStore(found);  // deleting frees `found`
        if (cert) CertFreeCertificateContext(cert);
    } else {
        ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr);
    }
    CertCloseStore(root, 0);
    if (!ok) std::fprintf(stderr, "trust_test_ca: failed (%lu)\n", GetLastError());
    return ok ? 0 : 1;
}
