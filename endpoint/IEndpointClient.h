#pragma once
// The agent's requests to the endpoint security product on the same machine. Only the
// operations that the agent's components call so far are declared.

class IEndpointClient {
public:
    virtual ~IEndpointClient() = default;
    // The agent's integration with the product is on / off.
    virtual void reportHvAgentEnabled() = 0;
    virtual void reportHvAgentDisabled() = 0;
    // The file-hash type the product reports (0 when it reports none).
    virtual int getFileHashType() = 0;
};
