#include "deviceresult.h"

bool succeeded(const DeviceResult &result)
{
    if (!result.is_object())
        return false;
    const auto error = result.find("error");
    return error != result.end() && error->is_number() && *error == 0;
}
