#pragma once
// What the administration extension asks of the service host about an
// uploaded file: whether it is an upgrade package of this server, and to
// install it (the host then quits).

class ISelfUpgradeFileProbe
{
public:
    virtual bool IsUpgradeFile(const char16_t* wszPath) = 0;
    virtual bool RunUpgrade(const char16_t* wszPath) = 0;

protected:
    ~ISelfUpgradeFileProbe() = default;
};
