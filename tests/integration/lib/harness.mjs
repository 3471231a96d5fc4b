// For a test file: a mock upstream and a gateway in front of it, started before the file's tests
// and stopped after them, the mock reset before each test.
import { after, before, beforeEach } from 'node:test';
import { Gateway, MockCortex } from './gateway.mjs';

// The returned object's `mock` and `gateway` are set once the file's tests run.
export function withMockAndGateway({ env = {} } = {}) {
  const servers = {};
  before(async () => {
    servers.mock = await MockCortex.start();
    servers.gateway = await Gateway.start({ env: { CORTEX_BASE_URL: servers.mock.base, ...env } });
  });
  after(async () => {
    await servers.gateway?.stop();
    await servers.mock?.stop();
  });
  beforeEach(() => servers.mock.reset());
  return servers;
}
