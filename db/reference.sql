-- Reference data maintained by the operator side: platforms, banks, stage
-- names, profile choices, message texts, the price list and deadline settings.

SET NAMES utf8mb4;

INSERT INTO `info_third_platform` (`platform_id`, `platform_name`, `platform_icon`, `platform_table_name`) VALUES
  (1, '小红书', 'https://static.example.com/platform/xiaohongshu.png', 'platform_xiaohongshu'),
  (2, '抖音', 'https://static.example.com/platform/douyin.png', 'platform_douyin'),
  (3, '微博', 'https://static.example.com/platform/weibo.png', 'platform_weibo'),
  (4, '快手', 'https://static.example.com/platform/kuaishou.png', 'platform_kuaishou'),
  (5, 'b站', 'https://static.example.com/platform/bilibili.png', 'platform_bilibili'),
  (6, '大众点评', 'https://static.example.com/platform/dianping.png', 'platform_dianping'),
  (7, '知乎', 'https://static.example.com/platform/zhihu.png', 'platform_zhihu');

INSERT INTO `info_bank` (`id`, `name`) VALUES
  (1, '中国工商银行'),
  (2, '中国农业银行'),
  (3, '中国银行'),
  (4, '中国建设银行'),
  (5, '交通银行'),
  (6, '招商银行'),
  (7, '中国邮政储蓄银行'),
  (8, '兴业银行');

-- Seeding task stages 1-16.
INSERT INTO `info_task_stage` (`task_stage_id`, `task_stage`) VALUES
  (1, '已报名'),
  (2, '待确认'),
  (3, '未入选'),
  (4, '待发货'),
  (5, '已解约'),
  (6, '待签收'),
  (7, '待传脚本'),
  (8, '脚本待审'),
  (9, '待传初稿'),
  (10, '初稿待审'),
  (11, '待传链接'),
  (12, '链接待审'),
  (13, '待传数据'),
  (14, '数据待审'),
  (15, '已结案'),
  (16, '已完成');

-- Selection task stages 1-10.
INSERT INTO `info_sectask_stage` (`task_stage_id`, `task_stage`) VALUES
  (1, '待审核'),
  (2, '待确认'),
  (3, '已报名'),
  (4, '已取消'),
  (5, '已失效'),
  (6, '待发货'),
  (7, '已发货'),
  (8, '待传作业'),
  (9, '作业待审'),
  (10, '已结算');

INSERT INTO `info_talent_age_bracket` (`age_aid`, `age_bracket_discribe`) VALUES
  (1, '18岁以下'),
  (2, '18-24岁'),
  (3, '25-30岁'),
  (4, '31-35岁'),
  (5, '36-40岁'),
  (6, '40岁以上');

INSERT INTO `info_talent_skilled_area` (`skilled_id`, `skilled_areas`) VALUES
  (1, '美妆'),
  (2, '穿搭'),
  (3, '美食'),
  (4, '母婴'),
  (5, '旅行'),
  (6, '数码'),
  (7, '家居'),
  (8, '健身'),
  (9, '宠物'),
  (10, '其他');

INSERT INTO `info_product_type` (`product_type_id`, `product_type`) VALUES
  (1, '美妆护肤'),
  (2, '服饰鞋包'),
  (3, '食品饮料'),
  (4, '母婴用品'),
  (5, '数码家电'),
  (6, '家居日用'),
  (7, '运动户外'),
  (8, '其他');

-- Texts of the messages written by the talent service; the project, selection
-- or income name is shown next to the text.
INSERT INTO `info_message` (`id`, `text`) VALUES
  (10, '您的脚本已提交，请等待品牌方审核'),
  (11, '您的初稿已提交，请等待品牌方审核'),
  (12, '您的作品链接已提交，请等待品牌方审核'),
  (13, '您的数据已提交，请等待品牌方审核'),
  (25, '您的种草任务收入已申请提现，请等待打款'),
  (26, '您的其他收入已申请提现，请等待打款'),
  (27, '您的带货返样收入已申请提现，请等待打款'),
  (28, '您的带货悬赏收入已申请提现，请等待打款'),
  (29, '您的带货作业已上传，请等待品牌方审核');

-- Price list for Xiaohongshu, Douyin and Weibo (no entries for the other
-- platforms: signing up to a project there finds no price). Rates are per mille.
INSERT INTO `info_pricing_strategy` (`id`, `project_type`, `strategyId`, `fee_form`, `platform`, `fans_low`, `fans_up`, `service_charge`, `base_offer`, `status`, `service_rate`, `update_id`, `update_at`, `create_at`) VALUES
  (1, 1, 'XHS-F1-01', 1, 1, 0, 10000, 50, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (2, 1, 'XHS-F1-02', 1, 1, 10000, 100000, 80, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (3, 1, 'XHS-F1-03', 1, 1, 100000, 1000000, 120, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (4, 1, 'XHS-F2-01', 2, 1, 0, 10000, 0, 300, 1, 100, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (5, 1, 'XHS-F2-02', 2, 1, 10000, 100000, 0, 800, 1, 120, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (6, 1, 'XHS-F2-03', 2, 1, 100000, 1000000, 0, 3000, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (7, 1, 'XHS-F3-01', 3, 1, 0, 10000, 0, 0, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (8, 1, 'XHS-F3-02', 3, 1, 10000, 100000, 0, 0, 1, 180, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (9, 1, 'XHS-F3-03', 3, 1, 100000, 1000000, 0, 0, 1, 200, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (10, 1, 'DY-F1-01', 1, 2, 0, 10000, 50, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (11, 1, 'DY-F1-02', 1, 2, 10000, 100000, 80, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (12, 1, 'DY-F1-03', 1, 2, 100000, 1000000, 120, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (13, 1, 'DY-F2-01', 2, 2, 0, 10000, 0, 300, 1, 100, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (14, 1, 'DY-F2-02', 2, 2, 10000, 100000, 0, 800, 1, 120, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (15, 1, 'DY-F2-03', 2, 2, 100000, 1000000, 0, 3000, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (16, 1, 'DY-F3-01', 3, 2, 0, 10000, 0, 0, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (17, 1, 'DY-F3-02', 3, 2, 10000, 100000, 0, 0, 1, 180, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (18, 1, 'DY-F3-03', 3, 2, 100000, 1000000, 0, 0, 1, 200, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (19, 1, 'WB-F1-01', 1, 3, 0, 10000, 50, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (20, 1, 'WB-F1-02', 1, 3, 10000, 100000, 80, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (21, 1, 'WB-F1-03', 1, 3, 100000, 1000000, 120, 0, 1, 0, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (22, 1, 'WB-F2-01', 2, 3, 0, 10000, 0, 300, 1, 100, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (23, 1, 'WB-F2-02', 2, 3, 10000, 100000, 0, 800, 1, 120, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (24, 1, 'WB-F2-03', 2, 3, 100000, 1000000, 0, 3000, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (25, 1, 'WB-F3-01', 3, 3, 0, 10000, 0, 0, 1, 150, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (26, 1, 'WB-F3-02', 3, 3, 10000, 100000, 0, 0, 1, 180, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
  (27, 1, 'WB-F3-03', 3, 3, 100000, 1000000, 0, 0, 1, 200, 1, '2024-03-01 10:00:00', '2024-03-01 10:00:00');

-- Automatic deadline settings, in hours.
INSERT INTO `info_auto_task` (`auto_task_id`, `sign_in_offline`, `sign_in_virtual`, `review_in_mv`, `review_unlimited`, `postreview`, `case_close`, `invalid`, `draft_default_in_pic`, `draft_default_in_mv`, `script_default`, `link_breach`, `case_close_default`, `selectioninvalid`) VALUES
  (1, 72, 48, 48, 72, 48, 168, 72, 72, 120, 48, 48, 72, 72),
  (2, 96, 72, 72, 96, 72, 240, 96, 96, 168, 72, 72, 96, 96);
