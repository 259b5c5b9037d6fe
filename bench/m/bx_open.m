function h = bx_open(subj, baud, sleepms, flowctl)
  % Opens COM1 of $UARTBOX_PORTS for 'peer', as a uartboxport for 'object'
  % (which has no Sleep), or for the uartbox on the path (subject
  % 'uartbox' or 'before') at Sleep sleepms and FlowCtl flowctl (0).
  port = [getenv('UARTBOX_PORTS') '/COM1'];
  if nargin < 4, flowctl = 0; end
  switch subj
    case 'peer'
      h = serialport(port, baud);
      set(h, 'Timeout', 1);
      flush(h);
    case 'object'
      h = uartboxport('COM1', baud, 'Timeout', 1);
    otherwise
      evalc('uartbox(''COM1'', baud, 8, 0, 1, flowctl, sleepms);');
      h = [];
  end
  bx_busy(0.05);
  bx_read(h);
end
