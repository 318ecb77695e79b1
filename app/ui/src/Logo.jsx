import { useId } from 'preact/hooks';

/** The application's logo: a square vector image `size` pixels wide and high. */
export function Logo({ size = 32 }) {
  const id = useId().replace(/[^A-Za-z0-9_-]/g, '');
  const bg = `nivra-logo-bg-${id}`;
  return (
    <svg
      class="logo"
      role="img"
      aria-label="Nivra Remote"
      width={size}
      height={size}
      viewBox="100 100 824 824"
      style={{ borderRadius: `${size * 0.22}px` }}
      xmlns="http://www.w3.org/2000/svg"
    >
      <defs>
        <linearGradient id={bg} x1="100" y1="100" x2="924" y2="924" gradientUnits="userSpaceOnUse">
          <stop offset="0" stop-color="#38bdf8" />
          <stop offset="1" stop-color="#4f46e5" />
        </linearGradient>
      </defs>
      <rect x="100" y="100" width="824" height="824" rx="181" fill={`url(#${bg})`} />
      <rect x="236" y="262" width="552" height="372" rx="54" fill="none" stroke="#fff" stroke-width="44" />
      <path d="M412 720h200M512 634v86" stroke="#fff" stroke-width="44" stroke-linecap="round" />
      <path
        d="M372 530V366l152 164V366"
        fill="none"
        stroke="#fff"
        stroke-width="44"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
      <path d="M596 402l120 56-50 16-18 50z" fill="#fff" />
    </svg>
  );
}
