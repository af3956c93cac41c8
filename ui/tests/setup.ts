import { configure } from '@testing-library/preact';

// The suite runs beside the native and GUI tests on a loaded machine: waits are bounded by a
// condition, and the bound is generous so that a slow scheduler is not mistaken for a fault.
configure({ asyncUtilTimeout: 10_000 });
