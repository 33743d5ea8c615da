// The core's word that the farm answers again after a spell without
// answers ("farm-reachable"): a screen whose read failed reads again then,
// without waiting for a Try again.
import { useEffect, useRef } from 'react';
import { listen } from '../ipc';
import { createStore, useStore } from './store';

/** Moves on each time the farm answers again. */
export const farmReturns = createStore(0);

export function listenFarmReturns(): () => void {
  return listen<unknown>('farm-reachable', () => farmReturns.set(farmReturns.get() + 1));
}

/** Calls `readAgain` each time the farm answers again; it decides whether anything needs reading. */
export function useFarmReturn(readAgain: () => void): void {
  const returns = useStore(farmReturns);
  const seen = useRef(returns);
  const latest = useRef(readAgain);
  latest.current = readAgain;
  useEffect(() => {
    if (returns === seen.current) return;
    seen.current = returns;
    latest.current();
  }, [returns]);
}
