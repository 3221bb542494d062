// Terminal-like output for the scrollback tests.

// `n` numbered lines "{from}\n" .. "{from + n - 1}\n", the number padded with dots on the left so
// that each line is `width` characters long with its break (no padding when `width` is 0).
export const numbered = (n, { from = 1, width = 0 } = {}) =>
  Array.from({ length: n }, (_, i) => `${from + i}`.padStart(width - 1, '.') + '\n').join('');
