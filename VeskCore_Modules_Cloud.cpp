// VeskCore_Modules_Cloud: the accessors through which the core reads the
// cloud client's records.
#include "VeskCore_Modules_Cloud.h"

#include "Libs/wCom/wComDevice.h"

json_t *VeskCore_Modules_CentralData(CloudClient *client)
{
    return client ? client->centralData : nullptr;
}

wComSession *VeskCore_Modules_ProtocolSession(CloudClientSession *session)
{
    return session ? session->session : nullptr;
}

void VeskCore_Modules_SetAnswerDeviceMethods(CloudClientNetwork *network, uint8_t answer)
{
    if (network && network->device)
        network->device->answerDeviceMethods = answer;
}
