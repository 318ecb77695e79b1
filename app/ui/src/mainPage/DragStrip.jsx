import { startDrag } from '../bridge.js';

function onMouseDown(e) {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest('button,a,input,select,textarea')) return;
  e.preventDefault();
  startDrag();
}

/** The strip along the window's top by which the window is moved. */
export function DragStrip() {
  return <div class="drag" onMouseDown={onMouseDown} />;
}
