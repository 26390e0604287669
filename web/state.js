// What the status line says: always the next thing to do, from the page's state alone. Pure,
// so node tests every state.

// s: { moduleReady, reading (a name or null), running ({ done, total } or null), layerError,
// baseError, layer, sizesMatch, result ({ total, seconds } or null, only when fresh), failed }.
// Returns [key, values] of strings.js.
export function nextStep(s) {
  if (!s.moduleReady) return ['loadingModule', {}];
  if (s.reading) return ['reading', { name: s.reading }];
  if (s.running) {
    return s.running.done > 0 ? ['progress', { done: s.running.done, total: s.running.total }]
      : ['rendering', { total: s.running.total }];
  }
  if (s.layerError) return ['nextAfterBadLayer', {}];
  if (!s.layer) return ['nextLayer', {}];
  if (s.baseError || !s.sizesMatch) return ['nextAfterBadBase', {}];
  if (s.result) return ['finished', { total: s.result.total, seconds: s.result.seconds }];
  if (s.failed) return ['nextAfterFailure', {}];
  return ['nextRender', {}];
}
