// ===== The agents bound to this computer: the one read of the device view =====
// Reads run one at a time; an answer is void when the account or a newer write moved
// on while it flew. A failed read is tried once more a little later.

const AGENTS_RETRY_MS = 3000;
let agentsReadRevision = 0;
let agentsFetchFlight = 0;
let agentsFetching = false;

async function loadDeviceAgents() {
  if (!config || !config.hasToken || agentsFetching) return;
  const flight = ++agentsFetchFlight;
  const generation = accountGeneration;
  const revision = agentsReadRevision;
  agentsFetching = true;
  let answer;
  try {
    answer = await window.go.main.App.ListDeviceAgents();
  } catch (e) {
    answer = { errorCode: 'network', error: errorText(e) };
  } finally {
    if (flight === agentsFetchFlight) agentsFetching = false;
  }
  if (flight !== agentsFetchFlight || generation !== accountGeneration ||
      revision !== agentsReadRevision || !config.hasToken) {
    return;
  }
  if (!answer || typeof answer !== 'object' || answer.errorCode) {
    agentsError = {
      errorCode: (answer && answer.errorCode) || 'bad_response',
      error: (answer && answer.error) || '',
    };
    callPart('renderAgentsDependents');
    if (!agentsRetry) {
      agentsRetry = true;
      setTimeout(() => {
        if (generation === accountGeneration && revision === agentsReadRevision &&
            config.hasToken && homeStatus === 'connected') {
          loadDeviceAgents();
        }
      }, AGENTS_RETRY_MS);
    }
    return;
  }
  agentsView = answer;
  agentsError = null;
  agentsRetry = false;
  callPart('renderAgentsDependents');
}

// Forgets the view of a former account; a read in flight is void.
function dropDeviceAgents() {
  agentsFetchFlight++;
  agentsFetching = false;
  agentsReadRevision++;
  agentsView = null;
  agentsError = null;
  agentsRetry = false;
  callPart('renderAgentsDependents');
}
