#pragma once
// The wire side of host name resolution: DNS (type A) and NetBIOS (type NB)
// name queries, and the bounded reading of their answers. Every reader stays
// inside the datagram it is given, whatever the datagram holds.

#include <cstdint>
#include <string>

constexpr int NAME_QUERY_BUFFER_SIZE = 272;
constexpr int NETBIOS_QUERY_LENGTH = 50;
constexpr int DNS_SERVER_PORT = 53;
constexpr int NETBIOS_NAME_PORT = 137;
constexpr int MAX_DNS_NAME_TEXT = 255;
constexpr int MAX_DNS_LABEL = 63;
constexpr int MAX_DNS_NAME_POINTERS = 16;
constexpr int MAX_NETBIOS_NAME_POINTERS = 10;

// Results of reading an answer; the codes the resolver keeps as its status.
enum ENameAnswerResult
{
    narResolved = 0,
    narEmpty = 8,          // an empty datagram
    narTooShort = 9,       // 25 bytes or fewer
    narNoAddress = 10,     // not a response, a DNS question count other than 1, or no usable record
    narNoAnswers = 11,     // answer count 0
    narMalformed = 14,     // a name or record that cannot be read
    narForeign = -1,       // another transaction's datagram: to be ignored
};

// A NetBIOS name as it travels: up to 15 characters, a suffix type and a scope.
struct SNetBiosName
{
    char m_szName[16];
    char m_szScope[65];
    unsigned char m_ucSuffix;
};

// The question of a DNS query for host written into pBuffer (the buffer is
// zeroed first); the datagram's length, or 0 when the name cannot be asked:
// empty labels, a label over 63 bytes, or a name over 255 bytes on the wire.
int BuildDnsQuery(unsigned char* pBuffer, int iBufferSize, const char* szHost, uint16_t usTransactionID);

// The 50-byte broadcast NetBIOS name query for host (upper-cased, first 15
// characters); 0 when the buffer is too small.
int BuildNetBiosQuery(unsigned char* pBuffer, int iBufferSize, const char* szHost, uint16_t usTransactionID);

// The 16 bytes of a NetBIOS name before first-level encoding.
void MakeNetBiosNameBytes(const char* szHost, unsigned char ucSuffix, unsigned char abName[16]);

// Reads the DNS name at iPosition. Returns the bytes the name takes at that
// place (a pointer counts 2), 0 on failure: a label or pointer outside the
// datagram, a name over 255 characters, or a chain of more than 16 pointers
// (which is how a pointer loop ends).
int ParseDnsName(const unsigned char* pData, int iLength, int iPosition, std::string* pstrName);

// Reads the NetBIOS name at iPosition the same way: at most 10 pointers in a
// row, none past iLength - 2; a first label of up to 32 characters 'A' to 'P'
// in pairs; a scope of up to 10 labels and 64 characters.
int ParseNetBiosName(const unsigned char* pData, int iLength, int iPosition, SNetBiosName* pName);

// Reads an answer to the query with the given transaction ID. On narResolved
// the address (network order) is in *puiAddress: the first A record of class
// IN with 4 data bytes, or for NetBIOS the first NB record of class IN with 6
// data bytes (bytes 2 to 5).
ENameAnswerResult ParseNameAnswer(const unsigned char* pData, int iLength, bool bNetBios, uint16_t usTransactionID,
                                  uint32_t* puiAddress);
